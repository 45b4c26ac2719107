#include "sys/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "sys/unique_fd.hpp"

namespace kez {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the caller; it
  // has no effect on the regular files we actually accept.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? FileReadError::Missing
                                                               : FileReadError::Unreadable);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(FileReadError::Unreadable);
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    return std::unexpected(FileReadError::TooLarge);
  }

  // The file may grow after fstat, so the limit is enforced while reading too.
  std::string text;
  std::array<char, kChunkSize> buffer{};
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(FileReadError::Unreadable);
    }
    if (count == 0) {
      return text;
    }
    if (text.size() + static_cast<std::size_t>(count) > max_bytes) {
      return std::unexpected(FileReadError::TooLarge);
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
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
