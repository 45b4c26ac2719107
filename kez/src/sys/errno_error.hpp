// OS seam: included by kez, implemented in sys/.
#pragma once

#include <string_view>
#include <system_error>

namespace kez {

/// Throws std::system_error for error, with what as its message.
[[noreturn]] void throw_error(std::errc error, std::string_view what);

/// Throws std::system_error for the current errno, with what as its message (POSIX backend).
[[noreturn]] void throw_errno(std::string_view what);

/// Throws std::system_error for errno value error, with what as its message (POSIX backend).
[[noreturn]] void throw_errno(int error, std::string_view what);

}  // namespace kez
