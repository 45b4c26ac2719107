#pragma once

#include <string>
#include <string_view>

namespace kez {

/// text with each control character (below 0x20, and 0x7f) shown as \xHH; other bytes kept.
std::string escape_control_chars(std::string_view text);

/// Any bytes as printable ASCII: \\, \", \n, \r, \t, and \xHH for every other byte outside
/// 0x20..0x7e, so that what a file holds can be shown exactly, whatever it is.
std::string escape_bytes(std::string_view bytes);

}  // namespace kez
