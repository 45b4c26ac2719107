#pragma once

#include <string>
#include <string_view>

namespace kez::win32 {

/// text, which is UTF-8, in the UTF-16 of Windows' wide calls.
std::wstring wide_from_utf8(std::string_view text);

/// wide, as Windows' wide calls give it, in UTF-8.
std::string utf8_from_wide(std::wstring_view wide);

}  // namespace kez::win32
