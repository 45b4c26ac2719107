#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kez::win32 {

/// The error category of Windows' error codes (GetLastError): its messages are the system's own
/// text, and the codes kez tells apart compare equal to their std::errc (ERROR_FILE_NOT_FOUND to
/// no_such_file_or_directory, ERROR_FILE_EXISTS to file_exists, and so on), so that what kez
/// checks on POSIX works unchanged. GCC 12's std::system_category() on Windows does neither: it
/// takes the codes for errno values.
const std::error_category& windows_category() noexcept;

/// Throws std::system_error for Windows error code error, with what as its message.
[[noreturn]] void throw_windows_error(unsigned long error, std::string_view what);

/// Throws std::system_error for GetLastError(), with what as its message.
[[noreturn]] void throw_last_error(std::string_view what);

/// The Windows error code that an NTSTATUS from ntdll stands for.
unsigned long error_from_status(long status) noexcept;

/// Throws std::system_error for an NTSTATUS from ntdll, with what as its message.
[[noreturn]] void throw_status(long status, std::string_view what);

/// The system's text for Windows error code error, as one line of UTF-8.
std::string windows_error_message(unsigned long error);

}  // namespace kez::win32
