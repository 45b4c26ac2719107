/*
 * Turns Windows error codes and NTSTATUS values into std::system_error exceptions under one shared
 * error category. The throwing functions all end in throw_windows_error, a status being translated
 * to a Windows code first. The exception's text and its comparison with std::errc values both come
 * from the category, which asks the system for its wording.
 */
#include "sys/win32/windows_error.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <string>

#include "sys/win32/wide_text.hpp"

namespace kez::win32 {
namespace {

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    // Undoes the cast to int made when throwing: 0x80070005 is stored as a negative number and
    // becomes the same code again here.
    return windows_error_message(static_cast<unsigned long>(code));
  }

  // Comparing an error_code with a std::errc value ends up here, so moving a code to another group
  // changes which checks in callers match it.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return std::errc::permission_denied;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_NOT_SAME_DEVICE:
        return std::errc::cross_device_link;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_TOO_MANY_OPEN_FILES:
        return std::errc::too_many_files_open;
      case ERROR_INVALID_NAME:
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA:
        return std::errc::broken_pipe;
      case ERROR_CANT_RESOLVE_FILENAME:
        return std::errc::too_many_symbolic_link_levels;
      default:
        // A code not listed keeps its own number in this category, so it equals no std::errc
        // value.
        return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& windows_category() noexcept {
  // Categories are compared by address, so every error must refer to this one object.
  static const WindowsCategory category;
  return category;
}

void throw_windows_error(unsigned long error, std::string_view what) {
  throw std::system_error(static_cast<int>(error), windows_category(), std::string(what));
}

void throw_last_error(std::string_view what) {
  throw_windows_error(::GetLastError(), what);
}

unsigned long error_from_status(long status) noexcept {
  return ::RtlNtStatusToDosError(status);
}

void throw_status(long status, std::string_view what) {
  throw_windows_error(error_from_status(status), what);
}

std::string windows_error_message(unsigned long error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // which is why the pointer's own address is passed, cast. LocalFree must release it; after a
  // failure it is still null, which LocalFree accepts.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide = length > 0 ? std::wstring(buffer, length) : std::wstring();
  ::LocalFree(buffer);
  // The system's text ends in CR LF, and sometimes a full stop: a message
  // kez builds goes on after it, on the same line.
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                           wide.back() == L'.')) {
    wide.pop_back();
  }
  // Reached when the system has no text for the code, or when trimming left nothing; code 12345
  // would then read "Windows error 12345".
  if (wide.empty()) {
    return "Windows error " + std::to_string(error);
  }
  return utf8_from_wide(wide);
}

}  // namespace kez::win32
