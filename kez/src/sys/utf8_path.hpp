// OS seam: included by kez, implemented in sys/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kez {

/// The path that UTF-8 text names. kez keeps text in UTF-8; a path built from a plain std::string
/// would be decoded in the system's narrow encoding instead, which on Windows is not UTF-8 (the
/// C++ library there reads each byte as one character), so a folder named outside ASCII would
/// become another. char8_t text is UTF-8 by definition, on every system.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return {std::u8string(text.begin(), text.end())};
}

/// path as UTF-8 text, for messages and for what kez compares as text.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace kez
