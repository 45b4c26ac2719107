/*
 * Checks parse_hook_payload twice for each text: against literal expected fields, and against a
 * lookup in the fully parsed document. The second check keeps the payload reader in step with
 * parse_json_guarded on which texts are acceptable at all.
 */
#include "text/hook_payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kez {
namespace {

TEST(hook_payload, parses_only_well_typed_payload_fields) {
  struct Case {
    std::string text;
    std::optional<std::string> session_id;
    bool stop_hook_active;
  };
  // A fault anywhere discards the whole payload, even a session_id already read. The outer object
  // counts towards nesting, so 511 arrays make 512 levels and pass, while 512 arrays make 513 and
  // fail. Among duplicate members the last one decides, even with a wrong type: "s1" followed by
  // null leaves no session id. Members of nested objects do not count.
  const Case cases[] = {
      {R"({"session_id":"s1","stop_hook_active":true})", "s1", true},
      {R"({"session_id":"s1","stop_hook_active":false})", "s1", false},
      {R"({"session_id":7,"stop_hook_active":"true"})", std::nullopt, false},
      {R"({"stop_hook_active":1})", std::nullopt, false},
      {R"(["session_id","s1"])", std::nullopt, false},
      {"not json", std::nullopt, false},
      {"", std::nullopt, false},
      {R"({"session_id":"s1","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       std::nullopt, false},
      {R"({"session_id":"s1","x":)" + std::string(511, '[') + std::string(511, ']') + "}", "s1",
       false},
      {R"({"session_id":"s1","x":)" + std::string(512, '[') + std::string(512, ']') + "}",
       std::nullopt, false},
      {R"({"session_id":"s1","session_id":"s2"})", "s2", false},
      {R"({"session_id":"s1","session_id":null})", std::nullopt, false},
      {R"({"stop_hook_active":true,"stop_hook_active":{"a":true}})", std::nullopt, false},
      {R"({"session_id":{"session_id":"s1"},"x":{"stop_hook_active":true}})", std::nullopt, false},
      {R"({"session_id":["s1"],"stop_hook_active":[true]})", std::nullopt, false},
      {R"([{"session_id":"s1","stop_hook_active":true}])", std::nullopt, false},
      {R"({"session_id":"s\u00e9\n","stop_hook_active":true} )", "s\xc3\xa9\n", true},
      {R"({"session_id":"s1","stop_hook_active":true} {})", std::nullopt, false},
      {R"({"session_id":"s1","stop_hook_active":true)", std::nullopt, false},
      {R"("s1")", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 bytes because one case holds 200000 brackets.
    SCOPED_TRACE(c.text.substr(0, 60));
    const HookPayload payload = parse_hook_payload(c.text);
    EXPECT_EQ(payload.session_id, c.session_id);
    EXPECT_EQ(payload.stop_hook_active, c.stop_hook_active);
    // The same answers as looking the members up in the whole document.
    const std::optional<nlohmann::json> whole = parse_json_guarded(c.text);
    const bool object = whole && whole->is_object();
    EXPECT_EQ(payload.session_id, object ? string_member(*whole, "session_id") : std::nullopt);
    // The order of these tests matters: indexing a const json object needs the key to exist, and
    // get<bool> throws when the value is not a boolean.
    EXPECT_EQ(payload.stop_hook_active, object && whole->contains("stop_hook_active") &&
                                            (*whole)["stop_hook_active"].is_boolean() &&
                                            (*whole)["stop_hook_active"].get<bool>());
  }
}

}  // namespace
}  // namespace kez
