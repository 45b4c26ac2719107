#include "sys/environment.hpp"

#include <windows.h>

#include <string_view>

namespace kez {
namespace {

// Windows keeps the environment in UTF-16; the C runtime's narrow copy is in
// the ANSI code page and loses what that cannot hold. kez reads the wide
// one and speaks UTF-8 inside.

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  std::wstring wide(
      static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
      L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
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

}  // namespace

std::string environment_variable(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(64, L'\0');
  while (true) {
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    // 0: unset (or set to nothing, which kez treats alike).
    if (length < value.size()) {
      value.resize(length);
      return utf8_from_wide(value);
    }
    // Too small: length is the size needed, its terminating NUL included.
    value.resize(length);
  }
}

std::string user_home_folder() {
  // HOME first, as on POSIX (Git Bash and MSYS set it); USERPROFILE is what
  // Windows itself always sets.
  std::string home = environment_variable("HOME");
  return home.empty() ? environment_variable("USERPROFILE") : home;
}

}  // namespace kez
