#include "sys/win32/long_path.hpp"

#include <windows.h>

namespace kez::win32 {
namespace {

constexpr std::wstring_view kVerbatimPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kNtPrefix = L"\\??\\";
constexpr std::wstring_view kVerbatimUncPrefix = L"\\\\?\\UNC\\";

// Forms a caller chose on purpose, left to Win32 as they are: the system
// takes \\?\ and \??\ paths verbatim, and a \\.\ path names a device,
// which Win32 normalises itself.
bool is_passed_as_is(std::wstring_view path) {
  return path.starts_with(kVerbatimPrefix) || path.starts_with(kDevicePrefix) ||
         path.starts_with(kNtPrefix);
}

// What GetFullPathNameW makes of path: the absolute form Win32 would open.
// Empty when it cannot.
std::wstring full_path_of(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      return {};
    }
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    // Too small: length is the size needed, its terminating NUL included.
    full.resize(length);
  }
}

}  // namespace

std::wstring extended_length_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || is_passed_as_is(given)) {
    return given;
  }
  std::wstring full = full_path_of(given);
  if (full.empty()) {
    return given;
  }
  // A device name ("NUL", "CON") comes back as \\.\NUL.
  if (is_passed_as_is(full)) {
    return full;
  }
  if (full.starts_with(L"\\\\")) {
    // \\server\share\... : the share's own prefix, in place of the two separators.
    return std::wstring(kVerbatimUncPrefix) + full.substr(2);
  }
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    return std::wstring(kVerbatimPrefix) + full;
  }
  // No other form is absolute; leave it to the call to judge.
  return full;
}

std::filesystem::path usual_form(std::wstring_view path) {
  if (path.starts_with(kVerbatimUncPrefix)) {
    return {L"\\\\" + std::wstring(path.substr(kVerbatimUncPrefix.size()))};
  }
  if (path.starts_with(kVerbatimPrefix)) {
    path.remove_prefix(kVerbatimPrefix.size());
  }
  return {std::wstring(path)};
}

}  // namespace kez::win32
