/*
 * Gives handles their POSIX meaning: -1 for none, close to release one.
 */
#include "sys/native_handle.hpp"

#include <unistd.h>

namespace kez {

NativeHandleValue no_native_handle() noexcept {
  return -1;
}

bool close_native_handle(NativeHandleValue value) noexcept {
  return ::close(value) == 0;
}

}  // namespace kez
