#include "hook_payload.hpp"

#include <nlohmann/json.hpp>

#include "json.hpp"

namespace kez {

HookPayload parse_hook_payload(std::string_view text) {
  HookPayload payload;
  const std::optional<nlohmann::json> parsed = parse_json_guarded(text);
  if (!parsed || !parsed->is_object()) {
    return payload;
  }
  if (const auto session = parsed->find("session_id");
      session != parsed->end() && session->is_string()) {
    payload.session_id = session->get<std::string>();
  }
  if (const auto active = parsed->find("stop_hook_active");
      active != parsed->end() && active->is_boolean()) {
    payload.stop_hook_active = active->get<bool>();
  }
  return payload;
}

}  // namespace kez
