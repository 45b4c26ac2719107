#include "sys/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <string>

#include "sys/errno_error.hpp"
#include "sys/fault_point.hpp"

namespace kez {

bool try_lock_exclusive(const NativeHandle& file, const std::filesystem::path& path) {
  // flock rather than fcntl's record locks: those are dropped when any
  // descriptor of the file closes, which a read of the same file would do.
  while (through_fault_point(FaultSite::Lock,
                             [&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return false;
    }
    throw_errno("cannot lock " + path.string());
  }
  return true;
}

}  // namespace kez
