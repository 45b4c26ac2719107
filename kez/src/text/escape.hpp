#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kez {

/// text for a terminal: control characters (C0, DEL, C1, U+2028, U+2029) and bytes that are not
/// UTF-8 shown as \xHH escapes; everything else kept.
std::string escape_for_terminal(std::string_view text);

/// Appends escape_for_terminal(text) to out one whole character or escape at a time; false, with
/// what fits kept, when the next one would take out past limit bytes.
bool append_escaped_for_terminal(std::string& out, std::string_view text, std::size_t limit);

/// Any bytes as printable ASCII: \\, \", \n, \r, \t, and \xHH for every other byte outside
/// 0x20..0x7e, so that what a file holds can be shown exactly, whatever it is.
std::string escape_bytes(std::string_view bytes);

}  // namespace kez
