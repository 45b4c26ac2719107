// Inside the OS seam: sys/ only, never included from outside it.
#pragma once

#include <chrono>
#include <cstddef>

#include "sys/native_handle.hpp"

// What each backend gives the one timed-input loop (sys/timed_input.cpp):
// how to wait for input of every kind a hook's stdin can be, and how to read
// what is there without blocking.
namespace kez::timed_input_backend {

enum class Wait {
  Readable,     ///< a read now returns without blocking: bytes, the end, or an error
  TimedOut,     ///< nothing within the wait
  Interrupted,  ///< a signal cut the wait short; wait again
  NoStream,     ///< a closed or invalid handle: the input has ended
};

/// Waits at most wait for input to be readable.
Wait wait_until_readable(NativeHandleValue input, std::chrono::milliseconds wait);

/// What one read gave.
struct Read {
  std::size_t count = 0;  ///< bytes now at the start of the buffer
  bool retry = false;     ///< nothing read, for a reason that passes (a signal): read again
  bool ended = false;     ///< the input ended here (after count bytes, which may be 0)
};

/// Reads what is there, at most size bytes, into buffer; called only after wait_until_readable
/// said Readable.
Read read_available(NativeHandleValue input, char* buffer, std::size_t size);

}  // namespace kez::timed_input_backend
