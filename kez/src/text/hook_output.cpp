#include "hook_output.hpp"

#include <nlohmann/json.hpp>

namespace kez {

bool takes_additional_context(std::string_view hook_event_name) {
  return hook_event_name == "UserPromptSubmit" || hook_event_name == "SessionStart";
}

std::string additional_context_output(std::string_view hook_event_name,
                                      const std::vector<std::string>& blocks) {
  std::string context;
  for (const std::string& block : blocks) {
    if (!context.empty()) {
      context += kBlockSeparator;
    }
    context += block;
  }
  const nlohmann::ordered_json output = {
      {"hookSpecificOutput",
       {{"hookEventName", hook_event_name}, {"additionalContext", std::move(context)}}}};
  // The host reads JSON as UTF-8; a spool row from another writer may not be.
  return output.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kez
