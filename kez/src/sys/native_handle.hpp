// OS seam: included by kez, implemented in sys/.
#pragma once

#include <utility>

namespace kez {

/// What the system names an open file or folder by: a descriptor on POSIX systems, a HANDLE on
/// Windows. Only sys/ looks inside it; the rest of kez holds it in a NativeHandle and passes it
/// back to sys/.
#ifdef _WIN32
using NativeHandleValue = void*;
#else
using NativeHandleValue = int;
#endif

/// The value that stands for "no handle": -1 on POSIX, INVALID_HANDLE_VALUE on Windows.
NativeHandleValue no_native_handle() noexcept;

/// Closes value; true when the system reports success. A backend must close exactly once and
/// never retry on interruption (POSIX leaves the descriptor's state undefined then).
bool close_native_handle(NativeHandleValue value) noexcept;

/// Owns an open file or folder of the system and closes it exactly once.
class NativeHandle {
 public:
  NativeHandle() = default;
  /// Takes ownership of value (no_native_handle() means "none").
  explicit NativeHandle(NativeHandleValue value) : value_(value) {}
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  NativeHandle(NativeHandle&& other) noexcept : value_(other.release()) {}
  NativeHandle& operator=(NativeHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~NativeHandle() { reset(); }

  /// The handle, or no_native_handle() when none is held.
  NativeHandleValue get() const { return value_; }
  /// True when a handle is held.
  explicit operator bool() const { return value_ != no_native_handle(); }
  /// Closes the held handle now and reports whether closing succeeded.
  bool close() { return close_native_handle(release()); }
  /// Gives up ownership: returns the handle and holds none.
  NativeHandleValue release() { return std::exchange(value_, no_native_handle()); }
  /// Closes the held handle (if any) and takes value instead.
  void reset(NativeHandleValue value = no_native_handle()) {
    if (*this) {
      close_native_handle(value_);
    }
    value_ = value;
  }

 private:
  NativeHandleValue value_ = no_native_handle();
};

}  // namespace kez
