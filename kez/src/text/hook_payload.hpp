#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

/// Largest Stop-hook payload kez looks at; anything longer counts as empty.
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{16} * 1024 * 1024;

/// The parts of the host's hook payloads that kez uses.
struct HookPayload {
  std::optional<std::string> session_id;       ///< only when the payload's session_id is a string
  bool stop_hook_active = false;               ///< only when the payload's value is boolean true
  std::optional<std::string> hook_event_name;  ///< only when a string: "Stop", "SessionStart"...
  /// SessionStart's "startup", "resume", "clear" or "compact", only when a string.
  std::optional<std::string> source;
};

/// Extracts the payload fields; malformed, non-object or too deeply nested JSON gives an empty one.
HookPayload parse_hook_payload(std::string_view text);

/// As above, parsing the stream as it is read, without holding its text; reads up to the end of
/// the JSON value and, when nothing is wrong, through the whitespace after it to the end.
HookPayload parse_hook_payload(std::istream& in);

}  // namespace kez
