#include "home/running_version.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

TEST(running_version, build_version_is_the_project_version) {
  EXPECT_EQ(build_version(), "1.10.10");
}

TEST(running_version, prefers_override_then_manifest_then_build) {
  struct Case {
    std::string name;
    std::string override_version;
    std::optional<std::string> manifest;  // nullopt: no plugin.json at all
    std::string expected;
    VersionOrigin origin;
  };
  constexpr auto kOverride = VersionOrigin::Override;
  constexpr auto kManifest = VersionOrigin::Manifest;
  constexpr auto kBuiltIn = VersionOrigin::BuiltIn;
  const Case cases[] = {
      {"override wins", "2.0.0", R"({"version":"1.9.0"})", "2.0.0", kOverride},
      {"override is not validated here", "not-a-version", std::nullopt, "not-a-version", kOverride},
      {"manifest version", "", R"({"name":"p","version":"1.9.0"})", "1.9.0", kManifest},
      {"manifest without version", "", R"({"name":"p"})", "1.10.10", kBuiltIn},
      {"manifest version not a string", "", R"({"version":1})", "1.10.10", kBuiltIn},
      {"manifest not an object", "", R"(["1.9.0"])", "1.10.10", kBuiltIn},
      {"manifest garbage", "", "{", "1.10.10", kBuiltIn},
      {"no manifest", "", std::nullopt, "1.10.10", kBuiltIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir plugin;
    if (c.manifest) {
      write_text(plugin.path() / ".claude-plugin" / "plugin.json", *c.manifest);
    }
    const HookEnvironment env{.home = std::nullopt,
                              .plugin_root = plugin.path(),
                              .override_version = c.override_version,
                              .echo_commune = false};
    EXPECT_EQ(resolve_running_version(env), c.expected);
    const RunningVersion found = find_running_version(env);
    EXPECT_EQ(found.text, c.expected);
    EXPECT_EQ(found.origin, c.origin);
  }
}

TEST(running_version, falls_back_to_build_without_plugin_root) {
  EXPECT_EQ(resolve_running_version(HookEnvironment{}), "1.10.10");
}

}  // namespace
}  // namespace kez
