/*
 * Reads at most max_bytes from the start of a regular file and notes whether its owner may execute
 * it; a failed open, fstat or read comes back as a refusal value.
 */
#include "sys/file_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/read_refusals.hpp"
#include "sys/unique_fd.hpp"

namespace kez {

std::expected<FileHead, FileReadError> read_file_head(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const std::string name = path.string();
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, so that the S_ISREG check can
  // refuse it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return read_refusal::missing(name);
    }
    return error == ELOOP ? read_refusal::symlink(name)
                          : read_refusal::unreadable(name, std::strerror(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return read_refusal::unreadable(name, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return read_refusal::not_regular(name);
  }
  FileHead head{.bytes = std::string(max_bytes, '\0'), .executable = (info.st_mode & S_IXUSR) != 0};
  std::size_t got = 0;
  // A read may return less than asked, hence the loop; a 10-byte file with max_bytes 64 ends with
  // got at 10, and resize drops the 54 unused zeros.
  while (got < max_bytes) {
    const ssize_t count = ::read(fd.get(), head.bytes.data() + got, max_bytes - got);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return read_refusal::unreadable(name, std::strerror(errno));
    }
    if (count == 0) {
      break;
    }
    got += static_cast<std::size_t>(count);
  }
  head.bytes.resize(got);
  return head;
}

}  // namespace kez
