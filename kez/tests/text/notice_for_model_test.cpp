/*
 * Checks how a queued notice becomes the text a model reads. notice_for_model adds the plugin's
 * name and puts the real changelog path in place of the placeholder, and it leaves out whichever
 * of the two it cannot use. blocks_for_model does this for a list of bodies under a byte limit,
 * falling back to the queued form where the longer text does not fit. The tests build their input
 * with the real renderer, so they follow its template.
 */
#include "text/notice_for_model.hpp"

#include <gtest/gtest.h>

#include "text/notice_block.hpp"

namespace kez {
namespace {

// Sets the two versions and leaves the other fields at their defaults, as the tests here depend
// only on the name and path places in the text.
std::string queued_notice() {
  return render_version_changelog({.old_version = "1.1.0", .new_version = "1.2.0"});
}

// Counts matches that do not overlap, going on after the end of each one. The part must not be
// empty: an empty one matches again at the same position and the loop would not end.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++found;
  }
  return found;
}

TEST(notice_for_model, names_the_plugin_and_gives_the_changelog_by_its_path) {
  const std::string queued = queued_notice();
  // One placeholder stands in the changelog_path tag and two in the answers' instructions. The
  // later counts of 3 and 2 rest on this, so the test stops here if the template changes.
  ASSERT_EQ(count(queued, kChangelogPlaceholder), 3u);
  const std::string notice =
      notice_for_model(queued, {.plugin_name = "kez-example",
                                .changelog_path = "/home/me/plugins/kez example/CHANGELOG.md"});
  EXPECT_TRUE(notice.starts_with("<qmb-version-changelog>\n<plugin>kez-example</plugin>\n<old>"))
      << notice;
  EXPECT_TRUE(notice.contains(
      "<changelog_path>/home/me/plugins/kez example/CHANGELOG.md</changelog_path>\n"))
      << notice;
  EXPECT_TRUE(notice.contains("The plugin \"kez-example\" was updated from 1.1.0")) << notice;
  EXPECT_EQ(count(notice, "read /home/me/plugins/kez example/CHANGELOG.md and summarise"), 2u);
  EXPECT_FALSE(notice.contains("$CLAUDE_PLUGIN_ROOT")) << notice;
  // Apart from what it resolves, the notice is the one queued.
  std::string back = notice;
  // Undoes the three changes one by one: the plugin line goes, each path turns back into the
  // placeholder, and the quoted name is dropped. Equality with the queued text then proves that
  // nothing else was touched.
  back.erase(back.find("<plugin>"), std::string_view("<plugin>kez-example</plugin>\n").size());
  for (std::size_t at = back.find("/home/me/plugins/kez example/CHANGELOG.md");
       at != std::string::npos; at = back.find("/home/me/plugins/kez example/CHANGELOG.md")) {
    back.replace(at, std::string_view("/home/me/plugins/kez example/CHANGELOG.md").size(),
                 kChangelogPlaceholder);
  }
  back.replace(back.find("The plugin \"kez-example\""),
               std::string_view("The plugin \"kez-example\"").size(), "The plugin");
  EXPECT_EQ(back, queued);
}

TEST(notice_for_model, keeps_what_it_cannot_resolve_as_queued) {
  const std::string queued = queued_notice();
  struct Case {
    const char* why;
    NoticeOrigin origin;
    bool names_plugin;
    // Name and path are judged separately, so a refused path can go with an accepted name and the
    // other way round.
    std::string_view path;  // empty: the placeholder stays
  };
  // Refused values include those that could break the block's own markup, such as a line break, a
  // tag or, in a name, a quote. Text outside ASCII is accepted when it is valid UTF-8, but the
  // lone byte 0xff is not. A name of 129 bytes is already too long.
  const Case cases[] = {
      {"nothing known", {}, false, ""},
      {"a Windows path",
       {"p", R"(C:\Users\me\plugins\p\CHANGELOG.md)"},
       true,
       R"(C:\Users\me\plugins\p\CHANGELOG.md)"},
      {"a Windows path with forward slashes",
       {"p", "c:/plugins/p/CHANGELOG.md"},
       true,
       "c:/plugins/p/CHANGELOG.md"},
      {"a UNC path",
       {"p", R"(\\server\share\p\CHANGELOG.md)"},
       true,
       R"(\\server\share\p\CHANGELOG.md)"},
      {"a path outside ASCII",
       {"p", "/home/j\xc3\xb6rg/p/CHANGELOG.md"},
       true,
       "/home/j\xc3\xb6rg/p/CHANGELOG.md"},
      {"a relative path", {"p", "plugins/p/CHANGELOG.md"}, true, ""},
      {"a drive without a separator", {"p", "C:CHANGELOG.md"}, true, ""},
      {"a path with a line break", {"p", "/p\n</qmb-version-changelog>/CHANGELOG.md"}, true, ""},
      {"a path with a tag", {"p", "/p/<x>/CHANGELOG.md"}, true, ""},
      {"a path that is not UTF-8", {"p", "/p\xff/CHANGELOG.md"}, true, ""},
      {"a path too long", {"p", "/" + std::string(5000, 'a')}, true, ""},
      {"no name", {"", "/p/CHANGELOG.md"}, false, "/p/CHANGELOG.md"},
      {"a name with a line break", {"a\nb", "/p/CHANGELOG.md"}, false, "/p/CHANGELOG.md"},
      {"a name with a quote", {"a\"b", "/p/CHANGELOG.md"}, false, "/p/CHANGELOG.md"},
      {"a name with a tag", {"a</plugin>", "/p/CHANGELOG.md"}, false, "/p/CHANGELOG.md"},
      {"a name too long", {std::string(129, 'n'), "/p/CHANGELOG.md"}, false, "/p/CHANGELOG.md"},
      {"a name outside ASCII", {"caf\xc3\xa9", "/p/CHANGELOG.md"}, true, "/p/CHANGELOG.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string notice = notice_for_model(queued, c.origin);
    EXPECT_EQ(notice.contains("<plugin>"), c.names_plugin) << notice;
    EXPECT_EQ(notice.contains("The plugin was updated"), !c.names_plugin) << notice;
    // Branching on the empty path also keeps an empty search text away from count().
    if (c.path.empty()) {
      EXPECT_EQ(count(notice, kChangelogPlaceholder), 3u) << notice;
    } else {
      EXPECT_EQ(count(notice, c.path), 3u) << notice;
      EXPECT_FALSE(notice.contains("$CLAUDE_PLUGIN_ROOT")) << notice;
    }
  }
}

TEST(notice_for_model, leaves_other_bodies_alone) {
  const NoticeOrigin origin{.plugin_name = "p", .changelog_path = "/p/CHANGELOG.md"};
  // An empty body, prose that mentions the placeholder and a bare opening tag are no complete
  // notices, so even a usable name and path must not change them.
  for (const std::string_view body :
       {std::string_view(""), std::string_view("hello $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"),
        std::string_view("<qmb-version-changelog>")}) {
    EXPECT_EQ(notice_for_model(body, origin), body);
  }
}

TEST(notice_for_model, a_hand_over_stays_within_its_allowance) {
  const std::string queued = queued_notice();
  const NoticeOrigin origin{.plugin_name = "kez-example",
                            .changelog_path = "/home/me/plugins/kez-example/CHANGELOG.md"};
  const std::string resolved = notice_for_model(queued, origin);
  // What one resolution adds: the path is 9 bytes longer than the placeholder in three places
  // (27), the plugin line adds 29 and the quoted name with its space 14, so 70 bytes in all.
  const std::size_t growth = resolved.size() - queued.size();
  const std::vector<std::string> bodies{queued, "other", queued};
  // Three bodies have two gaps, each charged 2 bytes, the separator size passed as the last
  // argument below. The 5 in the next sum is the length of "other".
  const std::size_t separators = std::size_t{2} * 2;
  const std::size_t as_queued = (2 * queued.size()) + 5 + separators;

  struct Case {
    std::size_t max_bytes;
    std::vector<std::string> expected;
  };
  // Each limit is tried exactly and one byte short. With a growth of 70, 140 spare bytes resolve
  // both notices, 139 and 70 only the first, and 69 neither; no body is dropped in these cases.
  const Case cases[] = {
      {as_queued + (2 * growth), {resolved, "other", resolved}},
      // Room for one resolution: the older notice gets it, the newer goes as queued.
      {as_queued + (2 * growth) - 1, {resolved, "other", queued}},
      {as_queued + growth, {resolved, "other", queued}},
      {as_queued + growth - 1, {queued, "other", queued}},
      {as_queued, {queued, "other", queued}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(blocks_for_model(bodies, origin, c.max_bytes, 2), c.expected);
  }
  EXPECT_EQ(blocks_for_model({}, origin, 10, 2), std::vector<std::string>{});
}

}  // namespace
}  // namespace kez
