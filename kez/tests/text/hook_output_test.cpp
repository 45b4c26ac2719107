/*
 * Pins the exact text handed back to the host for a hook event, and which events may get such an
 * answer at all.
 */
#include "text/hook_output.hpp"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(hook_output, is_the_hosts_additional_context_json_on_one_line) {
  // Separate contexts are joined by a blank line, and their own newlines are escaped, so the one
  // raw newline is the last byte.
  EXPECT_EQ(additional_context_output("UserPromptSubmit", {"<a>\n\"x\"</a>", "second"}),
            R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit",)"
            R"("additionalContext":"<a>\n\"x\"</a>\n\nsecond"}})"
            "\n");
  // Bytes another writer queued that are not UTF-8 cannot break the JSON.
  EXPECT_EQ(additional_context_output("SessionStart", {"a\xff"}),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
            "\"additionalContext\":\"a\xef\xbf\xbd\"}}\n");
}

TEST(hook_output, answers_only_events_whose_output_adds_context) {
  for (const std::string_view event : {"UserPromptSubmit", "SessionStart"}) {
    EXPECT_TRUE(takes_additional_context(event)) << event;
  }
  // Event names are matched by exact case, so "userpromptsubmit" is refused just as the empty name
  // is.
  for (const std::string_view event : {"Stop", "SessionEnd", "", "userpromptsubmit"}) {
    EXPECT_FALSE(takes_additional_context(event)) << event;
  }
}

}  // namespace
}  // namespace kez
