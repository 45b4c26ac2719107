/*
 * Tests how text is made fit for a terminal and for a single report line. The first test checks
 * the escaping alone and then the same text through report; the second checks where report_line
 * cuts text that is too long.
 */
#include "cmd/report.hpp"

#include <gtest/gtest.h>
#include <utf8.h>

#include <sstream>

#include "text/escape.hpp"

namespace kez {
namespace {

TEST(report, escapes_what_a_terminal_would_act_on) {
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  // Each byte of a character that is not shown becomes its own \xNN, so U+0085 gives \xc2\x85.
  // Some literals are split before "b" because a hex escape would otherwise take the b as another
  // digit. The NUL row gives its length, as the text would end at the NUL without it.
  const Case cases[] = {
      {"printable ASCII", R"(plain "quoted" \ text)", R"(plain "quoted" \ text)"},
      {"line breaks", "one\ntwo\r\n", R"(one\x0atwo\x0d\x0a)"},
      {"escape sequence and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 letters kept", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"C1 control",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       R"(a\xe2\x80\xa8b)"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\\xffb"},
      {"truncated sequence", "a\xe2\x9c", "a\\xe2\\x9c"},
      {"overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_for_terminal(c.text), c.shown);
    std::ostringstream err;
    report(err, "kez test: ", c.text);
    EXPECT_EQ(err.str(), "kez test: " + c.shown + "\n");
  }
}

TEST(report, cuts_long_reports_on_a_whole_character_or_escape) {
  struct Case {
    std::string name;
    std::string what;
    // A line break is shown as \x0a and so takes 4.
    std::size_t unit;  // bytes each character of what takes once shown
  };
  const Case cases[] = {
      {"plain", std::string(10'000, 'x'), 1},
      {"escapes", std::string(10'000, '\n'), 4},
      {"two-byte characters",
       [] {
         std::string text;
         for (int i = 0; i < 5'000; ++i) {
           text += "\xc3\xa9";
         }
         return text;
       }(),
       2},
  };
  const std::string prefix = "kez test: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = report_line(prefix, c.what);

    ASSERT_LE(line.size(), kMaxReportBytes);
    // Asserted, not just expected: the unsigned subtraction below relies on the marker being
    // there.
    ASSERT_TRUE(line.ends_with(kReportCutMarker)) << line.substr(line.size() - 20);
    const std::size_t body = line.size() - prefix.size() - kReportCutMarker.size();
    EXPECT_EQ(body % c.unit, 0u);
    // One more unit would not have fitted, so the cut wastes no room.
    EXPECT_GT(body + c.unit, kMaxReportBytes - prefix.size() - kReportCutMarker.size());
    EXPECT_TRUE(utf8::is_valid(line.begin(), line.end()));
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // Exactly at the limit nothing is cut.
  const std::string fits(kMaxReportBytes - prefix.size(), 'x');
  EXPECT_EQ(report_line(prefix, fits), prefix + fits);
}

}  // namespace
}  // namespace kez
