/*
 * Turns an open descriptor into a path: macOS asks the kernel and may throw, elsewhere the text is
 * only built, so a bad fd shows on use.
 */
#include "sys/posix/handle_path.hpp"

#include <fcntl.h>

#ifdef __APPLE__
#include <sys/param.h>
#endif

#include <array>
#include <string>

#include "sys/errno_error.hpp"

namespace kez::posix {

std::string path_through_descriptor(int fd) {
#ifdef __APPLE__
  std::array<char, MAXPATHLEN> buffer{};
  if (::fcntl(fd, F_GETPATH, buffer.data()) != 0) {
    throw_errno("cannot tell where descriptor " + std::to_string(fd) + " leads");
  }
  return std::string(buffer.data());
#else
  return "/proc/self/fd/" + std::to_string(fd);
#endif
}

}  // namespace kez::posix
