/*
 * Refills a stream buffer by alternating a bounded wait with one read, until bytes arrive or the
 * input ends. The end is sticky: once ended_ is set, later calls return eof without touching the
 * descriptor.
 */
#include "sys/timed_input.hpp"

#include <algorithm>

#include "sys/timed_input_backend.hpp"

// The timeouts, written once: each backend only waits and reads.

namespace kez {

using timed_input_backend::Wait;

TimedFdStreambuf::TimedFdStreambuf(NativeHandleValue fd, std::chrono::milliseconds idle_timeout,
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
    // With 500 ms idle and 200 ms left, this waits 200 ms. An interrupted wait or a retried read
    // restarts the idle time, but never moves the deadline. Less than 1 ms left truncates to 0 and
    // counts as timed out.
    const auto wait = std::min(idle_timeout_, left);
    if (wait.count() <= 0) {
      timed_out_ = ended_ = true;
      break;
    }
    const Wait outcome = timed_input_backend::wait_until_readable(fd_, wait);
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
    const timed_input_backend::Read read =
        timed_input_backend::read_available(fd_, buffer_.data(), buffer_.size());
    if (read.retry) {
      continue;
    }
    // Bytes that arrive together with the end are still delivered; the next refill then reports
    // eof.
    ended_ = read.ended || read.count == 0;
    if (read.count > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + read.count);
      return traits_type::to_int_type(*gptr());
    }
  }
  return traits_type::eof();
}

}  // namespace kez
