// OS seam: included by kez, implemented in sys/.
#pragma once

#include <array>
#include <chrono>
#include <streambuf>

#include "sys/native_handle.hpp"

namespace kez {

/// Reads an open file, pipe or terminal as a stream that ends at end of file, after idle_timeout
/// without a byte, or once total_timeout has passed since construction, whichever comes first.
/// A backend must wait on every kind of standard input a hook may get (a pipe, a file, a
/// terminal, the null device) and treat a closed or invalid handle as the end.
class TimedFdStreambuf : public std::streambuf {
 public:
  /// Does not take ownership of fd.
  TimedFdStreambuf(NativeHandleValue fd, std::chrono::milliseconds idle_timeout,
                   std::chrono::milliseconds total_timeout);
  TimedFdStreambuf(const TimedFdStreambuf&) = delete;
  TimedFdStreambuf& operator=(const TimedFdStreambuf&) = delete;

  /// True once the stream ended because a timeout passed rather than at end of file.
  bool timed_out() const { return timed_out_; }

 protected:
  int_type underflow() override;

 private:
  NativeHandleValue fd_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  bool ended_ = false;
  bool timed_out_ = false;
  // Left uninitialised: read() writes what it fills, and clearing 64 KiB
  // would fault in pages a 30-byte payload never touches.
  std::array<char, std::size_t{64} * 1024> buffer_;
};

}  // namespace kez
