/*
 * Win32's no-handle value and close call for native handles.
 */
#include "sys/native_handle.hpp"

#include <windows.h>

namespace kez {

NativeHandleValue no_native_handle() noexcept {
  // CreateFileW's own failure value, which is not null.
  return INVALID_HANDLE_VALUE;
}

bool close_native_handle(NativeHandleValue value) noexcept {
  return ::CloseHandle(value) != 0;
}

}  // namespace kez
