#include "sys/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "sys/unique_fd.hpp"

namespace kez {
namespace {

// The least a text grows by once the file turns out longer than fstat said.
constexpr std::size_t kMinGrowth = std::size_t{4} * 1024;

// Lets fill write up to room bytes straight after text's end and keeps what
// it reports writing (a negative count keeps nothing). Text is read in place:
// no staging buffer to clear and copy out of, which on the common path cost
// more page faults than the files being read have bytes.
template <typename Fill>
std::ptrdiff_t append_in_place(std::string& text, std::size_t room, Fill fill) {
  const std::size_t length = text.size();
  std::ptrdiff_t written = 0;
  text.resize_and_overwrite(length + room, [&](char* data, std::size_t) {
    written = fill(data + length, room);
    return length + (written > 0 ? static_cast<std::size_t>(written) : 0);
  });
  return written;
}

// How much the next read may take: the room text already has, or else as
// much again as it holds (so a long input costs a logarithmic number of
// regrowths); never more than one byte past the limit, which is how a
// too-large input shows itself.
std::size_t next_room(const std::string& text, std::size_t max_bytes) {
  const std::size_t spare = text.capacity() - text.size();
  const std::size_t wanted = spare > 0 ? spare : std::max(text.size(), kMinGrowth);
  return std::min(wanted, max_bytes + 1 - text.size());
}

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

  // Sized from fstat, plus one byte so that the end shows in the same read.
  // The file may grow after fstat, so the limit is enforced while reading too.
  std::string text;
  std::size_t room = static_cast<std::size_t>(info.st_size) + 1;
  while (true) {
    int error = 0;
    const std::ptrdiff_t count =
        append_in_place(text, room, [fd, &error](char* data, std::size_t n) {
          const ssize_t got = ::read(fd, data, n);
          error = errno;
          return got;
        });
    if (count < 0) {
      if (error == EINTR) {
        continue;
      }
      return unreadable(std::strerror(error));
    }
    if (text.size() > max_bytes) {
      return too_large();
    }
    if (count == 0) {
      return text;
    }
    room = next_room(text, max_bytes);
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

}  // namespace kez
