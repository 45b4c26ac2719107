/*
 * Checks changelog reading at four levels: one heading line, a whole text in memory, a text fed in
 * pieces, and a file on disk. The first tests pin parse_section_heading and the slow section list
 * to literal results. Later tests use those as the yardstick: scan_changelog is compared with the
 * section list, then ChangelogScanner and scan_changelog_file are compared with scan_changelog. A
 * failure near the top therefore undermines the comparisons below it, so read failures in order.
 */
#include "text/changelog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "home/changelog_file.hpp"
#include "test_support.hpp"
#include "text/changelog_oracle.hpp"

namespace kez {
namespace {

using kez::testing::count_steps;
using kez::testing::kSingleEntryChangelog;
using kez::testing::kSixEntryChangelog;
using kez::testing::parse_changelog;
using kez::testing::section_date;
using kez::testing::v;

// A line can be no heading at all, a heading without a date, or a heading with one. A malformed
// date usually costs only the date: "2026-05-16x" still yields 1.0.0. The byte 0xff instead
// rejects the whole line. The NUL case passes its length, 24, because a view made from the literal
// alone would end at the NUL and never test the bytes after it.
TEST(changelog, parses_section_headings) {
  struct Case {
    std::string_view line;
    std::optional<std::string> version;  // nullopt: not a section heading
    std::optional<std::string> date;
  };
  const Case cases[] = {
      {"## [1.10.10] - 2026-05-16", "1.10.10", "2026-05-16"},
      {"## 1.10.10 - 2026-05-16", "1.10.10", "2026-05-16"},
      {"## [1.10.10]", "1.10.10", std::nullopt},
      {"## 1.10.10", "1.10.10", std::nullopt},
      {"## [2.0.0-rc.1+b7] - 2026-01-02\r", "2.0.0-rc.1+b7", "2026-01-02"},
      {"## [1.0.0] - ", "1.0.0", std::nullopt},
      {"## [Unreleased]", std::nullopt, std::nullopt},
      {"## [v1.0.0] - 2026-05-16", std::nullopt, std::nullopt},
      {"## [01.0.0] - 2026-05-16", std::nullopt, std::nullopt},
      {"### [1.0.0] - 2026-05-16", std::nullopt, std::nullopt},
      {"##[1.0.0] - 2026-05-16", std::nullopt, std::nullopt},
      {"## [1.0.0 - 2026-05-16", std::nullopt, std::nullopt},
      {"## [1.0.0] 2026-05-16", std::nullopt, std::nullopt},
      {"## [1.0.0] - 2026-05-\xff", std::nullopt, std::nullopt},
      {"- Entry for 1.10.9.", std::nullopt, std::nullopt},
      // Only a YYYY-MM-DD date reaches the notice, and only that much of it.
      {"## [1.0.0] - 2026-05-16 [YANKED]", "1.0.0", "2026-05-16"},
      {"## [1.0.0] - 2026-05-16x", "1.0.0", std::nullopt},
      {"## [1.0.0] - May 16, 2026", "1.0.0", std::nullopt},
      {"## [1.0.0] - 2026-5-16", "1.0.0", std::nullopt},
      {"## [1.0.0] - </qmb-version-changelog>", "1.0.0", std::nullopt},
      {std::string_view("## [1.0.0] - 2026-05\0-16", 24), "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const auto section = parse_section_heading(c.line);
    // This has to be an ASSERT: it ends the test on a mismatch, so *c.version below is read only
    // when it holds a value.
    ASSERT_EQ(section.has_value(), c.version.has_value());
    if (section) {
      EXPECT_EQ(to_string(section->version), *c.version);
      EXPECT_EQ(section->date, c.date);
    }
  }
}

TEST(changelog, lists_sections_in_file_order) {
  const auto sections = parse_changelog(kSixEntryChangelog);
  std::vector<std::string> listed;
  for (const auto& section : sections) {
    listed.push_back(to_string(section.version) + " " + section.date.value_or("-"));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"1.10.10 2026-05-16", "1.10.9 2026-05-15",
                                              "1.10.8 2026-05-14", "1.10.7 2026-05-13",
                                              "1.10.6 2026-05-12", "1.10.5 2026-05-11"}));
}

// The lower end is excluded: 1.10.5 to 1.10.10 counts five of the six entries, while 1.0.0, which
// has no entry, counts all six. In a rollback no version is both above 1.10.10 and at most 1.10.9,
// so the count is 0 and is raised to 1. The empty changelog gets its 1 the same way.
TEST(changelog, counts_releases_in_the_half_open_range_never_below_one) {
  struct Case {
    std::string_view changelog;
    std::string_view from;
    std::string_view to;
    std::uint64_t steps;
  };
  const Case cases[] = {
      {kSixEntryChangelog, "1.10.9", "1.10.10", 1},    {kSixEntryChangelog, "1.10.5", "1.10.10", 5},
      {kSixEntryChangelog, "1.0.0", "1.10.10", 6},     {kSixEntryChangelog, "1.10.6", "1.10.8", 2},
      {kSixEntryChangelog, "1.10.10", "1.10.9", 1},  // rollback
      {kSingleEntryChangelog, "1.10.9", "1.10.10", 1}, {"", "1.10.9", "1.10.10", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to));
    EXPECT_EQ(count_steps(parse_changelog(c.changelog), v(c.from), v(c.to)), c.steps);
  }
}

// Build metadata plays no part in precedence, so 1.10.9+build.7 finds the entry for 1.10.9. The
// last two lookups give the same empty answer for different reasons: 1.10.11 has no section, while
// 3.0.0 has one without a date.
TEST(changelog, finds_dates_by_precedence) {
  const auto sections = parse_changelog(std::string(kSixEntryChangelog) + "## [3.0.0]\n");
  EXPECT_EQ(section_date(sections, v("1.10.9")), "2026-05-15");
  EXPECT_EQ(section_date(sections, v("1.10.9+build.7")), "2026-05-15");
  EXPECT_EQ(section_date(sections, v("1.10.11")), std::nullopt);
  EXPECT_EQ(section_date(sections, v("3.0.0")), std::nullopt);
}

// The notice's one-pass scan must answer exactly as the section list does,
// duplicates, undated firsts and build metadata included.
TEST(changelog, scan_answers_as_the_section_list) {
  // Between 1.0.0 and 2.0.0 this counts 5: both 2.0.0 headings, both 1.5.0 headings and
  // 2.0.0-rc.1, which ranks below 2.0.0. The final heading has no newline after it, and its "x" is
  // not a date, so 1.0.0 is listed but undated.
  const std::string tricky =
      "## [2.0.0]\n## [2.0.0] - 2026-02-02\n## [1.5.0+b1] - 2026-01-05\n"
      "## [1.5.0] - 2026-01-06\n## [2.0.0-rc.1] - 2026-01-20\nnot a heading\n## [1.0.0] - x";
  const std::string_view changelogs[] = {kSixEntryChangelog, kSingleEntryChangelog, "", tricky};
  const std::pair<std::string_view, std::string_view> spans[] = {
      {"1.10.9", "1.10.10"},     {"1.10.5", "1.10.10"}, {"1.10.10", "1.10.9"}, {"1.0.0", "2.0.0"},
      {"1.5.0+x", "2.0.0-rc.1"}, {"2.0.0", "2.0.0"},    {"0.0.1", "0.0.2"},
  };
  for (const std::string_view changelog : changelogs) {
    const auto sections = parse_changelog(changelog);
    for (const auto& [from, to] : spans) {
      SCOPED_TRACE(std::string(changelog.substr(0, 20)) + ": " + std::string(from) + " -> " +
                   std::string(to));
      const ChangelogSpan expected{.step_count = count_steps(sections, v(from), v(to)),
                                   .from_date = section_date(sections, v(from)),
                                   .to_date = section_date(sections, v(to))};
      EXPECT_EQ(scan_changelog(changelog, v(from), v(to)), expected);
    }
  }
  // The undated first 2.0.0 heading hides the dated second one.
  EXPECT_EQ(scan_changelog(tricky, v("1.0.0"), v("2.0.0")),
            (ChangelogSpan{.step_count = 5, .from_date = std::nullopt, .to_date = std::nullopt}));
}

// Readers hand the text over as it arrives: wherever the pieces split it,
// headings cut in two included, the answer must be the whole text's.
TEST(changelog, scanner_answers_alike_however_the_text_is_split) {
  const std::string long_prose(300, 'x');
  // These put awkward places under the cuts: headings of other levels, CRLF line ends, a heading
  // after 300 bytes of prose on the same line, and a last line without a newline. The incomplete
  // byte-order marks cover a text whose first two bytes match the mark but whose third never
  // comes, because another byte or the end of the text follows.
  const std::string changelogs[] = {
      std::string(kSixEntryChangelog),
      "## [2.0.0]\n## [2.0.0] - 2026-02-02\n### BTS\n#### ## [1.9.0]\n## [1.5.0] - 2026-01-06",
      "# Changelog\r\n\r\n## [2.0.0] - 2026-02-02\r\n- fix\r\n## [1.0.0] - 2026-01-01\r\n",
      long_prose + "\n## [2.0.0] - 2026-02-02\n" + long_prose + "## [1.9.0]\n## [1.0.0] - last",
      "\xEF\xBB\xBF## [2.0.0] - 2026-02-02\n## [1.9.0]\n## [1.0.0] - 2026-01-01\n",
      "\xEF\xBB## [2.0.0] - 2026-02-02\n## [1.9.0]\n",
      "\xEF\xBB",
  };
  const std::pair<std::string_view, std::string_view> spans[] = {
      {"1.0.0", "2.0.0"}, {"1.10.9", "1.10.10"}, {"1.5.0", "2.0.0"}};
  for (const std::string& changelog : changelogs) {
    for (const auto& [from, to] : spans) {
      SCOPED_TRACE(changelog.substr(0, 24) + ": " + std::string(from) + " -> " + std::string(to));
      const ChangelogSpan whole = scan_changelog(changelog, v(from), v(to));
      // The bounds are inclusive, so a text of n bytes is cut in n + 1 places, and at both ends
      // one of the pieces is empty. A scanner carries state from one feed to the next, so each cut
      // needs a fresh one.
      for (std::size_t cut = 0; cut <= changelog.size(); ++cut) {
        ChangelogScanner scanner(v(from), v(to));
        scanner.feed(std::string_view(changelog).substr(0, cut));
        scanner.feed(std::string_view(changelog).substr(cut));
        ASSERT_EQ(scanner.finish(), whole) << "cut at " << cut;
      }
      ChangelogScanner bytewise(v(from), v(to));
      // The view points at a loop variable that lives for one iteration only, so the scanner must
      // have copied whatever it still needs by the time feed returns.
      for (const char byte : changelog) {
        bytewise.feed(std::string_view(&byte, 1));
      }
      EXPECT_EQ(bytewise.finish(), whole) << "one byte at a time";
    }
  }
}

// Editors on some systems save a byte-order mark first; it must not hide the
// first heading. A line too long to be a heading is prose.
TEST(changelog, a_byte_order_mark_or_an_overlong_line_hides_no_heading) {
  // Dropping 13 bytes removes what precedes the first heading, so the mark sits directly before
  // it. The assertion below fails if the sample's opening ever changes length; without it the test
  // could pass with the mark in front of a title line.
  const std::string with_mark = "\xEF\xBB\xBF" + std::string(kSixEntryChangelog).substr(13);
  ASSERT_TRUE(with_mark.starts_with("\xEF\xBB\xBF## [1.10.10]"));
  const ChangelogSpan expected{.step_count = 2, .from_date = "2026-05-14", .to_date = "2026-05-16"};
  EXPECT_EQ(scan_changelog(with_mark, v("1.10.8"), v("1.10.10")), expected);
  EXPECT_EQ(parse_changelog(with_mark).size(), 6u);

  // Text after a date and a space is otherwise accepted, as in the [YANKED] case above, so length
  // alone disqualifies this line.
  const std::string overlong =
      "## [1.10.10] - 2026-05-16 " + std::string(kMaxHeadingLineBytes, 'x');
  EXPECT_EQ(parse_section_heading(overlong), std::nullopt);
  // The step count cannot tell whether the long line was skipped, since one release and none both
  // give 1. The empty to_date shows that it was, and the from_date shows that reading resumed on
  // the next line.
  EXPECT_EQ(scan_changelog(overlong + "\n## [1.10.8] - 2026-05-14\n", v("1.10.8"), v("1.10.10")),
            (ChangelogSpan{.step_count = 1, .from_date = "2026-05-14", .to_date = std::nullopt}));
}

// The release check reads headings line by line; each must be read as the
// notice's scan reads it, on the line a person finds it on.
TEST(changelog, heading_lines_are_the_headings_the_scan_reads) {
  const std::string changelogs[] = {
      std::string(kSixEntryChangelog),
      "## [2.0.0]\n## [2.0.0] - 2026-02-02\n### BTS\n#### ## [1.9.0]\n## [1.5.0] - 2026-01-06",
      "# Changelog\r\n\r\n## [2.0.0] - 2026-02-02\r\n- fix\r\n## v1.0.0\r\n",
      std::string(400, 'x') + "\n## [2.0.0] - 2026-02-02\n\n\n## [1.9.0]\n## [1.0.0] - last",
      "\xEF\xBB\xBF## [2.0.0] - 2026-02-02\n## [1.9.0]\n## [1.0.0] - 2026-01-01\n",
      "\xEF\xBB## [2.0.0] - 2026-02-02\n## [1.9.0]\n",
      "## [1.0.0] " + std::string(kMaxHeadingLineBytes, 'x') + "\n## [1.9.0] - 2026-01-01",
  };
  for (const std::string& changelog : changelogs) {
    SCOPED_TRACE(changelog.substr(0, 24));
    std::string_view text = changelog;
    // The mark is removed here so that the expected first line matches the text reported for it,
    // which must not include the mark.
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
    }
    std::vector<std::string_view> lines;
    // Running while start <= size adds a last empty line when the text ends in a newline, and one
    // empty line for an empty text. At the end find returns npos, which min turns into the text's
    // size.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::vector<SemVer> seen;
    for (const ChangelogHeadingLine& line : changelog_heading_lines(changelog)) {
      ASSERT_LE(line.number, lines.size());
      // Line numbers start at 1. The lines above are split at '\n' alone, so the reported text
      // must keep a carriage return that ends the line.
      EXPECT_EQ(line.text, lines[line.number - 1]);
      const std::optional<ChangelogSection> read = parse_section_heading(line.text);
      ASSERT_EQ(line.section.has_value(), read.has_value()) << line.text;
      if (!line.section) {
        continue;
      }
      EXPECT_EQ(line.section->version, read->version);
      EXPECT_EQ(line.section->date, read->date);
      const SemVer& version = line.section->version;
      // The scan reports the date of the first section of equal precedence, so only that one can
      // be compared. With "## [2.0.0]" followed by "## [2.0.0] - 2026-02-02", the second heading
      // is left out of the date check.
      const bool first = std::ranges::none_of(
          seen, [&](const SemVer& s) { return compare_precedence(s, version) == 0; });
      seen.push_back(version);
      if (first) {
        EXPECT_EQ(line.section->date, scan_changelog(changelog, v("0.0.1"), version).to_date)
            << line.text;
      }
    }
    // This is the opposite direction: a version missing from the heading lines must have no date
    // in the scan either. Without it, a dated heading that the line reader overlooked would go
    // unnoticed.
    for (const std::string_view version : {"2.0.0", "1.9.0", "1.5.0", "1.0.0", "1.10.10"}) {
      const bool listed = std::ranges::any_of(
          seen, [&](const SemVer& s) { return compare_precedence(s, v(version)) == 0; });
      if (!listed) {
        EXPECT_EQ(scan_changelog(changelog, v("0.0.1"), v(version)).to_date, std::nullopt);
      }
    }
  }
}

TEST(changelog, scans_the_file_only_when_present_and_bounded) {
  kez::testing::TempDir root;
  const std::filesystem::path file = root.path() / "CHANGELOG.md";
  const std::string path = file.string();
  EXPECT_EQ(scan_changelog_file(root.path(), v("1.10.9"), v("1.10.10")).error().message,
            path + " does not exist");

  // Long enough to be read in several pieces, with the first heading across
  // the end of the first piece (16 KiB).
  const std::string text = "# Changelog\n" + std::string((16 * 1024) - 31, '.') + "\n" +
                           std::string(kSixEntryChangelog) + std::string(40000, '-');
  // The filler takes 12 + 16353 + 1 = 16366 bytes, and the first heading starts 13 bytes into the
  // sample, at 16379. The first 16384 bytes thus end after "## [1". Changing the title, the filler
  // or the sample's opening moves that cut.
  kez::testing::write_text(file, text);
  for (const auto& [from, to] : {std::pair{"1.10.9", "1.10.10"}, std::pair{"1.10.5", "1.10.10"}}) {
    EXPECT_EQ(scan_changelog_file(root.path(), v(from), v(to)).value(),
              scan_changelog(text, v(from), v(to)))
        << from << " -> " << to;
  }

  // One byte past the limit of 16 * 1024 * 1024 = 16777216 is the smallest size that must be
  // refused. Resizing the file avoids building a text that large in memory.
  std::filesystem::resize_file(file, (std::uintmax_t{16} * 1024 * 1024) + 1);
  EXPECT_EQ(scan_changelog_file(root.path(), v("1.10.9"), v("1.10.10")).error().message,
            path + " is larger than 16777216 bytes");
}

}  // namespace
}  // namespace kez
