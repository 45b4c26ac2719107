#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/timed_input_backend.hpp"

namespace kez::timed_input_backend {

// POLLHUP and POLLERR count as readable: read() then reports the end or the
// error. No stream at all (a closed descriptor) ends the input.
Wait wait_until_readable(int input, std::chrono::milliseconds wait) {
#ifdef __APPLE__
  // macOS's poll answers POLLNVAL for devices, a terminal and /dev/null among
  // them, which a hook's stdin can be; select handles every kind of file.
  if (input < FD_SETSIZE) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(input, &readable);
    timeval timeout{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                    .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    const int ready = ::select(input + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
      return errno == EINTR ? Wait::Interrupted : Wait::NoStream;
    }
    return ready == 0 ? Wait::TimedOut : Wait::Readable;
  }
#endif
  pollfd request{.fd = input, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&request, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    return errno == EINTR ? Wait::Interrupted : Wait::NoStream;
  }
  if (ready == 0) {
    return Wait::TimedOut;
  }
  return (request.revents & POLLNVAL) != 0 ? Wait::NoStream : Wait::Readable;
}

Read read_available(int input, char* buffer, std::size_t size) {
  const ssize_t count = ::read(input, buffer, size);
  if (count > 0) {
    return {.count = static_cast<std::size_t>(count), .retry = false, .ended = false};
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
    return {.count = 0, .retry = true, .ended = false};
  }
  return {.count = 0, .retry = false, .ended = true};
}

}  // namespace kez::timed_input_backend
