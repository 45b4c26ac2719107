#include "sys/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/unique_fd.hpp"

namespace kez {
namespace {

constexpr std::size_t kChunkSize = std::size_t{64} * 1024;

std::expected<std::string, FileReadError> read_open_file(int fd, const std::string& name,
                                                         std::size_t max_bytes) {
  const auto unreadable = [&name](std::string_view why) {
    return std::unexpected(FileReadError{FileReadProblem::Unreadable,
                                         "cannot read " + name + ": " + std::string(why)});
  };
  const auto too_large = [&name, max_bytes] {
    return std::unexpected(
        FileReadError{FileReadProblem::TooLarge,
                      name + " is larger than " + std::to_string(max_bytes) + " bytes"});
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return unreadable(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return unreadable("not a regular file");
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    return too_large();
  }

  // The file may grow after fstat, so the limit is enforced while reading too.
  std::string text;
  std::array<char, kChunkSize> buffer{};
  while (true) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unreadable(std::strerror(errno));
    }
    if (count == 0) {
      return text;
    }
    if (text.size() + static_cast<std::size_t>(count) > max_bytes) {
      return too_large();
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

std::expected<std::string, FileReadError> open_failure(const std::string& name) {
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) {
    return std::unexpected(FileReadError{FileReadProblem::Missing, name + " does not exist"});
  }
  return std::unexpected(
      FileReadError{FileReadProblem::Unreadable,
                    "cannot read " + name + ": " +
                        (error == ELOOP ? std::string("a symlink, which kez does not follow")
                                        : std::string(std::strerror(error)))});
}

}  // namespace

std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the caller; it
  // has no effect on the regular files we actually accept.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return open_failure(path.string());
  }
  return read_open_file(fd.get(), path.string(), max_bytes);
}

std::expected<std::string, FileReadError> read_file_bounded(const DirFd& dir, std::string_view name,
                                                            std::size_t max_bytes) {
  const std::string text(name);
  const UniqueFd fd(
      ::openat(dir.get(), text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    return open_failure(dir.path_of(name).string());
  }
  return read_open_file(fd.get(), dir.path_of(name).string(), max_bytes);
}

std::optional<std::string> read_stream_bounded(std::istream& in, std::size_t max_bytes) {
  std::string text;
  bool too_large = false;
  std::array<char, kChunkSize> buffer{};
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    const auto count = static_cast<std::size_t>(in.gcount());
    if (too_large) {
      continue;  // drain so the writer never blocks on a full pipe
    }
    if (text.size() + count > max_bytes) {
      too_large = true;
      text.clear();
      text.shrink_to_fit();
      continue;
    }
    text.append(buffer.data(), count);
  }
  if (too_large) {
    return std::nullopt;
  }
  return text;
}

}  // namespace kez
