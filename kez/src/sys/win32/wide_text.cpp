/*
 * Converts text between UTF-8 and UTF-16 through the Windows conversion calls. Both directions
 * call the system twice, first to measure and then to fill a string of that size, and the two
 * UTF-8 readers share one helper that differs only in its flags.
 */
#include "sys/win32/wide_text.hpp"

#include <windows.h>

namespace kez::win32 {
namespace {

// The one UTF-8 to UTF-16 conversion: flags 0 replaces what is not UTF-8,
// MB_ERR_INVALID_CHARS refuses it (nullopt).
std::optional<std::wstring> convert(std::string_view text, DWORD flags) {
  // MultiByteToWideChar rejects a length of zero, so without this an empty text would come back as
  // nullopt, like malformed input.
  if (text.empty()) {
    return std::wstring();
  }
  const int size = static_cast<int>(text.size());
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
  if (wide_size <= 0) {
    return std::nullopt;
  }
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), wide_size);
  return wide;
}

}  // namespace

std::wstring wide_from_utf8(std::string_view text) {
  // A conversion that fails altogether gives an empty string here, not an error.
  return convert(text, 0).value_or(std::wstring());
}

std::optional<std::wstring> exact_wide_from_utf8(std::string_view text) {
  return convert(text, MB_ERR_INVALID_CHARS);
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = static_cast<int>(wide.size());
  std::string text(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size,
                                                                  nullptr, 0, nullptr, nullptr)),
                   '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), static_cast<int>(text.size()),
                        nullptr, nullptr);
  return text;
}

}  // namespace kez::win32
