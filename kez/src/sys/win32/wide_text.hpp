#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kez::win32 {

/// text, which is UTF-8, in the UTF-16 of Windows' wide calls; a sequence that is not UTF-8
/// becomes U+FFFD, as the system's own conversion gives it.
std::wstring wide_from_utf8(std::string_view text);

/// text in UTF-16 only when all of it is UTF-8; nullopt otherwise. For names that must be exactly
/// the one given, never another that a replacement character would make.
std::optional<std::wstring> exact_wide_from_utf8(std::string_view text);

/// wide, as Windows' wide calls give it, in UTF-8.
std::string utf8_from_wide(std::wstring_view wide);

}  // namespace kez::win32
