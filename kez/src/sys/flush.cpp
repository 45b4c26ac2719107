#include "sys/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kez {

bool flush_to_storage(int fd) noexcept {
#ifdef F_FULLFSYNC
  // On macOS fsync only hands the data to the drive, which may keep it in its
  // own cache past a power cut; F_FULLFSYNC also empties that cache. kez
  // promises that a replaced file is the old one or the new one whole, never
  // lost, so it asks for the full flush. Some file systems (network, FAT)
  // refuse it; plain fsync is then the most that can be had.
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return true;
  }
#endif
  return ::fsync(fd) == 0;
}

}  // namespace kez
