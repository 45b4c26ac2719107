// Fuzzes the Stop-hook payload parser with arbitrary standard input.

#include <utf8.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/hook_payload.hpp"
#include "text/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kez::HookPayload payload = kez::parse_hook_payload(text);
  if (payload.session_id) {
    // It is the decoded text of one JSON string in the input: never longer
    // than the input and always valid UTF-8, whatever bytes came in.
    FUZZ_CHECK(payload.session_id->size() <= size);
    FUZZ_CHECK(utf8::is_valid(payload.session_id->begin(), payload.session_id->end()));
  }
  // The streaming reader answers as a lookup in the whole document would.
  const std::optional<nlohmann::json> whole = kez::parse_json_guarded(text);
  const bool object = whole && whole->is_object();
  FUZZ_CHECK(payload.session_id ==
             (object ? kez::string_member(*whole, "session_id") : std::nullopt));
  const auto active = object ? whole->find("stop_hook_active") : nlohmann::json::const_iterator{};
  FUZZ_CHECK(payload.stop_hook_active ==
             (object && active != whole->end() && active->is_boolean() && active->get<bool>()));
  FUZZ_CHECK(payload.hook_event_name ==
             (object ? kez::string_member(*whole, "hook_event_name") : std::nullopt));
  // Parsed as it arrives on a stream, as hook-idle reads it, the payload is the same.
  std::istringstream stream{std::string(text)};
  const kez::HookPayload streamed = kez::parse_hook_payload(stream);
  FUZZ_CHECK(streamed.session_id == payload.session_id);
  FUZZ_CHECK(streamed.stop_hook_active == payload.stop_hook_active);
  FUZZ_CHECK(streamed.hook_event_name == payload.hook_event_name);
  return 0;
}
