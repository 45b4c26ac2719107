/*
 * Pins how the product home is chosen and how paths and names are built from it, comparing plain
 * values without touching the file system.
 */
#include "home/layout.hpp"

#include <gtest/gtest.h>

namespace kez {
namespace {

// A non-empty first argument wins and is used as it is; otherwise ".qmb" is appended to the
// second. With both empty there is no home, and the result is nullopt instead of a relative path.
TEST(paths, resolves_product_home_from_qmb_home_then_home) {
  struct Case {
    std::string_view qmb_home;
    std::string_view home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/srv/qmb", "/home/u", "/srv/qmb"},
      {"", "/home/u", "/home/u/.qmb"},
      {"", "", std::nullopt},
      {"/srv/qmb", "", "/srv/qmb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qmb_home) + "|" + std::string(c.home));
    EXPECT_EQ(resolve_home(c.qmb_home, c.home), c.expected);
  }
}

// The temporary name begins with a dot and keeps the target's name: last-seen-version.json gives
// .last-seen-version.json.kez-tmp-, to which a suffix can be added.
TEST(paths, places_files_under_the_plugin_root_and_names_temp_files) {
  EXPECT_EQ(changelog_path("/p"), "/p/CHANGELOG.md");
  EXPECT_EQ(plugin_manifest_path("/p"), "/p/.claude-plugin/plugin.json");
  EXPECT_EQ(temp_name_prefix(kSentinelName), ".last-seen-version.json.kez-tmp-");
  EXPECT_EQ(psyche_name("test-kez"), "test-kez-psyche");
}

}  // namespace
}  // namespace kez
