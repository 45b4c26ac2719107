#pragma once

#include <string_view>

namespace kez {

/// Throws std::system_error for the current errno, with what as its message.
[[noreturn]] void throw_errno(std::string_view what);

/// Throws std::system_error for error, with what as its message.
[[noreturn]] void throw_errno(int error, std::string_view what);

}  // namespace kez
