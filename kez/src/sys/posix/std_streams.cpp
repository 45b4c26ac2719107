#include "sys/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kez {

bool secure_standard_streams() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (ulimit -f) a write fails with EFBIG instead of
  // killing kez half-way; each writer then cleans up and reports it.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, which is fd itself. Read-only
      // for stdout and stderr too: what kez writes there still fails as on
      // the closed stream, so a notice is never counted as handed over.
      if (::open("/dev/null", O_RDONLY) != fd) {
        return false;
      }
    }
  }
  return true;
}

NativeHandleValue standard_input() noexcept {
  return STDIN_FILENO;
}

}  // namespace kez
