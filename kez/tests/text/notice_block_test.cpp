/*
 * Checks the text block that reports a plugin update. describe_version_change derives the step
 * count and both dates from two versions and an optional changelog, render_version_changelog fills
 * such values into a template, and render_version_changelog_block goes from versions and changelog
 * straight to text. One test pins the canonical text character by character, while the others
 * check that values are right, that markers are present and that no template slot survives.
 */
#include "text/notice_block.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::kSingleEntryChangelog;
using kez::testing::kSixEntryChangelog;

using kez::testing::v;

// Slot names as the template spells them; one found in finished text means a value was not filled
// in. $CLAUDE_PLUGIN_ROOT is not among them, because rendering must leave it as it is.
constexpr std::string_view kTemplateSlots[] = {"{old}", "{new}", "{step_count}", "{old_date}",
                                               "{new_date}"};

// Shared by the two tests on the canonical text and by the printing test, so the printed reference
// is the same text that is checked here.
std::string canonical_block() {
  return render_version_changelog_block(v("1.10.9"), v("1.10.10"), kSixEntryChangelog);
}

TEST(notice_block, renders_the_canonical_block_exactly) {
  EXPECT_EQ(
      canonical_block(),
      "<qmb-version-changelog>\n"
      "<old>1.10.9</old>\n"
      "<new>1.10.10</new>\n"
      "<step_count>1</step_count>\n"
      "<old_date>2026-05-15</old_date>\n"
      "<new_date>2026-05-16</new_date>\n"
      "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n"
      "The plugin was updated from 1.10.9 (2026-05-15) to 1.10.10 (2026-05-16), across 1 "
      "release(s).\n"
      "Before continuing, ask the user whether they want to hear what changed, and offer exactly "
      "these three answers:\n"
      "- \"Yes, full changelog\": read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and summarise every "
      "section newer than 1.10.9, up to and including 1.10.10.\n"
      "- \"Yes, highlights only\": read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and summarise the same "
      "sections, leaving out their ### BTS subsections, which list behind-the-scenes changes.\n"
      "- \"Skip\": say nothing more about the update.\n"
      "</qmb-version-changelog>");
}

TEST(notice_block, canonical_block_carries_every_marker_and_no_slot) {
  const std::string block = canonical_block();
  for (const std::string_view marker : {
           "<qmb-version-changelog>",
           "</qmb-version-changelog>",
           "<old>1.10.9</old>",
           "<new>1.10.10</new>",
           "<step_count>1</step_count>",
           "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>",
           "\"Yes, full changelog\"",
           "\"Yes, highlights only\"",
           "\"Skip\"",
           "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md",
           "### BTS",
           "behind-the-scenes",
       }) {
    EXPECT_NE(block.find(marker), std::string::npos) << marker;
  }
  for (const std::string_view slot : kTemplateSlots) {
    EXPECT_EQ(block.find(slot), std::string::npos) << slot;
  }
}

TEST(notice_block, describes_changes_from_the_changelog) {
  struct Case {
    std::optional<std::string_view> changelog;
    std::string_view from;
    std::string_view to;
    std::uint64_t steps;
    std::string_view old_date;
    std::string_view new_date;
  };
  // The second row has a section for 1.10.9 but none for 1.10.10: the new date becomes "unknown",
  // yet the count is still 1. In the third row 1.10.8-rc.1 ranks below 1.10.8, so a 1.10.8 section
  // lies outside the range. With no changelog at all, both dates are unknown and the count is 1.
  const Case cases[] = {
      {kSixEntryChangelog, "1.10.5", "1.10.10", 5, "2026-05-11", "2026-05-16"},
      {kSingleEntryChangelog, "1.10.9", "1.10.10", 1, "2026-05-15", "unknown"},
      {kSixEntryChangelog, "1.0.0", "1.10.8-rc.1", 3, "unknown", "unknown"},
      {std::nullopt, "1.10.9", "1.10.10", 1, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to));
    const VersionChange change = describe_version_change(v(c.from), v(c.to), c.changelog);
    EXPECT_EQ(change.old_version, c.from);
    EXPECT_EQ(change.new_version, c.to);
    EXPECT_EQ(change.step_count, c.steps);
    EXPECT_EQ(change.old_date, c.old_date);
    EXPECT_EQ(change.new_date, c.new_date);
  }
}

TEST(notice_block, fills_every_occurrence_of_each_slot) {
  // The date "2026-{1}" looks like a format argument and must come out unchanged, which shows that
  // filled-in values are not themselves expanded. It is no entry of kTemplateSlots, so the loop at
  // the end does not trip over it.
  const std::string block = render_version_changelog({.old_version = "1.0.0-rc.1+b.2",
                                                      .new_version = "2.0.0",
                                                      .step_count = 12,
                                                      .old_date = "unknown",
                                                      .new_date = "2026-{1}"});
  EXPECT_NE(block.find("<old>1.0.0-rc.1+b.2</old>\n<new>2.0.0</new>\n<step_count>12</step_count>\n"
                       "<old_date>unknown</old_date>\n<new_date>2026-{1}</new_date>\n"),
            std::string::npos);
  EXPECT_NE(block.find("The plugin was updated from 1.0.0-rc.1+b.2 (unknown) to 2.0.0 (2026-{1}), "
                       "across 12 release(s).\n"),
            std::string::npos);
  EXPECT_NE(block.find("newer than 1.0.0-rc.1+b.2, up to and including 2.0.0.\n"),
            std::string::npos);
  for (const std::string_view slot : kTemplateSlots) {
    EXPECT_EQ(block.find(slot), std::string::npos) << slot;
  }
}

// Run by the block-reference build target, which stores the output as the
// integration suite's reference copy.
TEST(notice_block, DISABLED_print_canonical_block_reason_for_reference) {
  // The DISABLED_ prefix keeps GoogleTest from running this unless disabled tests are asked for.
  // The line feed is added here; the block itself ends right after its closing tag.
  std::cout << canonical_block() << '\n';
}

}  // namespace
}  // namespace kez
