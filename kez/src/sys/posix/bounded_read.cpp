/*
 * Opens files for reading, checks what was opened and reads from it, turning errno into refusals
 * that name the file. A caller opens first, then passes the handle to describe_regular before
 * read_some, because the open itself also succeeds on a folder or a FIFO. Opens and reads pass
 * through fault points, so a simulated failure takes the same path as a real one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/bounded_read_backend.hpp"
#include "sys/fault_point.hpp"
#include "sys/read_refusals.hpp"

namespace kez::bounded_read_backend {
namespace {

std::unexpected<FileReadError> open_failure(const std::string& name) {
  const int error = errno;
  // ENOTDIR means a name earlier in the path is not a folder, so nothing can exist at the full
  // path.
  if (error == ENOENT || error == ENOTDIR) {
    return read_refusal::missing(name);
  }
  return error == ELOOP ? read_refusal::symlink(name)
                        : read_refusal::unreadable(name, std::strerror(error));
}

// O_NONBLOCK keeps a FIFO planted at the name from stalling the caller; it
// has no effect on the regular files that are actually read.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

std::expected<NativeHandle, FileReadError> open_for_reading(const std::filesystem::path& path,
                                                            Follow follow) {
  const int flags = kReadFlags | (follow == Follow::No ? O_NOFOLLOW : 0);
  NativeHandle file(
      through_fault_point(FaultSite::Open, [&] { return ::open(path.c_str(), flags); }));
  if (!file) {
    return open_failure(path.string());
  }
  return file;
}

std::expected<NativeHandle, FileReadError> open_for_reading(const DirFd& dir,
                                                            std::string_view name) {
  // openat needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(name);
  NativeHandle file(through_fault_point(
      FaultSite::Open, [&] { return ::openat(dir.get(), text.c_str(), kReadFlags | O_NOFOLLOW); }));
  if (!file) {
    return open_failure(dir.path_of(name).string());
  }
  return file;
}

std::expected<RegularFile, FileReadError> describe_regular(NativeHandleValue file,
                                                           const std::string& name) {
  struct stat info {};
  // Asking the descriptor rather than the path describes the very file that will be read, even if
  // the name is replaced meanwhile.
  if (::fstat(file, &info) != 0) {
    return read_refusal::unreadable(name, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return read_refusal::not_regular(name);
  }
  // Only the owner's execute bit counts: mode 0744 gives true, 0655 gives false.
  return RegularFile{.size = static_cast<std::uint64_t>(info.st_size),
                     .executable = (info.st_mode & S_IXUSR) != 0};
}

std::expected<std::size_t, std::string> read_some(NativeHandleValue file, char* buffer,
                                                  std::size_t room) {
  // A read interrupted by a signal before any data arrived is tried again; a count of 0 is
  // returned as success and means end of file when room is not 0.
  while (true) {
    const ssize_t count =
        through_fault_point(FaultSite::Read, [&] { return ::read(file, buffer, room); });
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
}

}  // namespace kez::bounded_read_backend
