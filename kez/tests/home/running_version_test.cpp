/*
 * Checks where the plugin's running version is taken from and what is reported when there is none
 * to use. Each case fills a HookEnvironment, with a manifest in a temporary plugin folder where
 * one is wanted, and compares the origin, text, parsed version and problem that
 * find_running_version returns.
 */
#include "home/running_version.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

// The literal has to be changed together with the project's version, or this fails.
TEST(running_version, build_version_is_the_project_version) {
  EXPECT_EQ(build_version(), "1.10.10");
}

// The override, else the manifest; never kez's own build version, which
// would be recorded as the plugin's and hide its real upgrades.
TEST(running_version, comes_from_the_override_or_the_manifest_only) {
  struct Case {
    std::string name;
    std::string override_version;
    bool has_plugin_root;
    std::optional<std::string> manifest;  // nullopt: no plugin.json at all
    VersionOrigin origin;
    std::string text;
    // Empty means a valid version is expected; the loop derives its check of found.version from
    // that.
    std::string problem;  // {manifest} stands for the manifest's path
  };
  constexpr auto kOverride = VersionOrigin::Override;
  constexpr auto kManifest = VersionOrigin::Manifest;
  constexpr auto kNone = VersionOrigin::None;
  // Origin and text say what was found even when it is invalid. "v2" stays an Override and the
  // valid 1.9.0 in the manifest is not used instead; "1.9" lacks the third number semver requires
  // but is still reported as the Manifest's text. Where no version string is found at all, the
  // origin is None and the text is empty.
  const Case cases[] = {
      {"override wins", "2.0.0", true, R"({"version":"1.9.0"})", kOverride, "2.0.0", ""},
      {"an invalid override is not second-guessed", "v2", true, R"({"version":"1.9.0"})", kOverride,
       "v2", "running version \"v2\" from QMB_OVERRIDE_PKG_VERSION is not a valid semver version"},
      {"manifest version", "", true, R"({"name":"p","version":"1.9.0"})", kManifest, "1.9.0", ""},
      {"manifest version invalid", "", true, R"({"version":"1.9"})", kManifest, "1.9",
       "running version \"1.9\" from the plugin's manifest is not a valid semver version"},
      {"manifest without version", "", true, R"({"name":"p"})", kNone, "",
       "{manifest} has no \"version\" string"},
      {"manifest version not a string", "", true, R"({"version":1})", kNone, "",
       "{manifest} has no \"version\" string"},
      {"manifest not an object", "", true, R"(["1.9.0"])", kNone, "",
       "{manifest} is not a JSON object"},
      {"manifest garbage", "", true, "{", kNone, "", "{manifest} is not a JSON object"},
      {"no manifest", "", true, std::nullopt, kNone, "", "{manifest} does not exist"},
      {"no plugin root", "", false, std::nullopt, kNone, "",
       "neither QMB_OVERRIDE_PKG_VERSION nor CLAUDE_PLUGIN_ROOT is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so "no manifest" cannot find the file an earlier case wrote.
    TempDir plugin;
    const std::filesystem::path manifest = plugin.path() / ".claude-plugin" / "plugin.json";
    if (c.manifest) {
      write_text(manifest, *c.manifest);
    }
    const HookEnvironment env{
        .home = std::nullopt,
        .plugin_root = c.has_plugin_root ? std::optional(plugin.path()) : std::nullopt,
        .override_version = c.override_version,
        .echo_commune = false};
    const RunningVersion found = find_running_version(env);
    std::string problem = c.problem;
    // The path is known once the temporary folder exists, so it is filled in here. Problems
    // without the placeholder stay as they are.
    if (const auto at = problem.find("{manifest}"); at != std::string::npos) {
      problem.replace(at, std::string_view("{manifest}").size(), manifest.string());
    }
    EXPECT_EQ(found.origin, c.origin);
    EXPECT_EQ(found.text, c.text);
    EXPECT_EQ(found.version.has_value(), c.problem.empty());
    EXPECT_EQ(found.problem, problem);
  }
}

}  // namespace
}  // namespace kez
