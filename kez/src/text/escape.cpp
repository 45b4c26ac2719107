#include "escape.hpp"

#include <fmt/format.h>
#include <utf8.h>

#include <cstdint>
#include <limits>

namespace kez {
namespace {

bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

bool is_control_code_point(std::uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0) || code_point == 0x2028 ||
         code_point == 0x2029;
}

// Appends text to out, escaped, one whole character or escape at a time;
// false when the next one would take out past limit (what fits is kept).
bool append_escaped_impl(std::string& out, std::string_view text, std::size_t limit) {
  const auto append = [&](std::string_view piece) {
    if (out.size() + piece.size() > limit) {
      return false;
    }
    out += piece;
    return true;
  };
  const auto append_bytes_escaped = [&](std::string_view bytes) {
    for (const char c : bytes) {
      if (!append(fmt::format("\\x{:02x}", static_cast<unsigned char>(c)))) {
        return false;
      }
    }
    return true;
  };

  const auto* it = text.begin();
  while (it != text.end()) {
    const auto* const invalid = utf8::find_invalid(it, text.end());
    while (it != invalid) {
      const auto* const start = it;
      const std::uint32_t code_point = utf8::unchecked::next(it);
      const std::string_view sequence(start, it);
      if (!(is_control_code_point(code_point) ? append_bytes_escaped(sequence)
                                              : append(sequence))) {
        return false;
      }
    }
    if (it != text.end()) {
      if (!append_bytes_escaped(std::string_view(it, it + 1))) {
        return false;
      }
      ++it;
    }
  }
  return true;
}

}  // namespace

// Reports reach terminals and the host's log viewer, so nothing in them may
// move the cursor, start a new line or garble what follows.
std::string escape_for_terminal(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  append_escaped_impl(escaped, text, std::numeric_limits<std::size_t>::max());
  return escaped;
}

bool append_escaped_for_terminal(std::string& out, std::string_view text, std::size_t limit) {
  return append_escaped_impl(out, text, limit);
}

std::string escape_bytes(std::string_view bytes) {
  std::string escaped;
  escaped.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (is_control(byte) || byte >= 0x80) {
          escaped += fmt::format("\\x{:02x}", byte);
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

}  // namespace kez
