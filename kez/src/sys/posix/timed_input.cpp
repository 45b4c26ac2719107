#include "sys/timed_input.hpp"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kez {
namespace {

enum class Wait { Readable, TimedOut, Interrupted, NoStream };

// POLLHUP and POLLERR count as readable: read() then reports the end or the
// error. No stream at all (a closed descriptor) ends the input.
Wait wait_until_readable(int fd, std::chrono::milliseconds wait) {
#ifdef __APPLE__
  // macOS's poll answers POLLNVAL for devices, a terminal and /dev/null among
  // them, which a hook's stdin can be; select handles every kind of file.
  if (fd < FD_SETSIZE) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval timeout{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                    .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
      return errno == EINTR ? Wait::Interrupted : Wait::NoStream;
    }
    return ready == 0 ? Wait::TimedOut : Wait::Readable;
  }
#endif
  pollfd request{.fd = fd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&request, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    return errno == EINTR ? Wait::Interrupted : Wait::NoStream;
  }
  if (ready == 0) {
    return Wait::TimedOut;
  }
  return (request.revents & POLLNVAL) != 0 ? Wait::NoStream : Wait::Readable;
}

}  // namespace

TimedFdStreambuf::TimedFdStreambuf(int fd, std::chrono::milliseconds idle_timeout,
                                   std::chrono::milliseconds total_timeout)
    : fd_(fd),
      idle_timeout_(idle_timeout),
      deadline_(std::chrono::steady_clock::now() + total_timeout) {}

TimedFdStreambuf::int_type TimedFdStreambuf::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    const auto wait = std::min(idle_timeout_, left);
    if (wait.count() <= 0) {
      timed_out_ = ended_ = true;
      break;
    }
    const Wait outcome = wait_until_readable(fd_, wait);
    if (outcome == Wait::Interrupted) {
      continue;
    }
    if (outcome == Wait::TimedOut) {
      timed_out_ = ended_ = true;
      break;
    }
    if (outcome == Wait::NoStream) {
      ended_ = true;
      break;
    }
    const ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
    if (count > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
      return traits_type::to_int_type(*gptr());
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    ended_ = true;
  }
  return traits_type::eof();
}

}  // namespace kez
