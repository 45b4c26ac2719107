#include "sys/environment.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>
#include <string_view>

#include "sys/win32/wide_text.hpp"

namespace kez {

// Windows keeps the environment in UTF-16; the C runtime's narrow copy is in
// the ANSI code page and loses what that cannot hold. kez reads the wide
// one and speaks UTF-8 inside.

std::string environment_variable(const char* name) {
  const std::wstring wide_name = win32::wide_from_utf8(name);
  std::wstring value(64, L'\0');
  while (true) {
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    // 0: unset (or set to nothing, which kez treats alike).
    if (length < value.size()) {
      value.resize(length);
      return win32::utf8_from_wide(value);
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

std::vector<std::string_view> user_home_variables() {
  return {"HOME", "USERPROFILE"};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  // The runtime splits its narrow argv from this same line by the same
  // rules, so the two agree on where each argument ends.
  const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  if (!wide || count != argc) {
    return {argv, argv + argc};
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    arguments.push_back(win32::utf8_from_wide(wide.get()[i]));
  }
  return arguments;
}

}  // namespace kez
