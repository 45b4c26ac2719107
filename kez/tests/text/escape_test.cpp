/*
 * Compares two ways of escaping the same bytes: escape_for_terminal leaves quotes, backslashes and
 * valid UTF-8 alone, while escape_bytes turns those into escapes too.
 */
#include "text/escape.hpp"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(escape, shows_every_byte_as_printable_ascii) {
  struct Case {
    std::string bytes;
    std::string control_escaped;
    std::string fully_escaped;
  };
  // The NUL case gives its length, 12, because the literal alone would end at the NUL. It is
  // written in two parts because \x07 would otherwise take in the "de" of "del" as hex digits.
  const Case cases[] = {
      {R"({"version":"1.2.0"})", R"({"version":"1.2.0"})", R"({\"version\":\"1.2.0\"})"},
      {"a\\b", "a\\b", "a\\\\b"},
      {"line\nfeed\ttab\rcr", R"(line\x0afeed\x09tab\x0dcr)", R"(line\nfeed\ttab\rcr)"},
      {std::string("nul\0bel\x07"
                   "del\x7f",
                   12),
       R"(nul\x00bel\x07del\x7f)", R"(nul\x00bel\x07del\x7f)"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff", R"(caf\xc3\xa9 \xff)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fully_escaped);
    EXPECT_EQ(escape_for_terminal(c.bytes), c.control_escaped);
    EXPECT_EQ(escape_bytes(c.bytes), c.fully_escaped);
  }
}

}  // namespace
}  // namespace kez
