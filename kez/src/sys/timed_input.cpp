#include "sys/timed_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kez {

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
    pollfd request{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&request, 1, static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ended_ = true;
      break;
    }
    if (ready == 0) {
      timed_out_ = ended_ = true;
      break;
    }
    // POLLHUP and POLLERR still go through read(), which reports the end or
    // the error; POLLNVAL means there is no stream at all.
    if ((request.revents & POLLNVAL) != 0) {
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
