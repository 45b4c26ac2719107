// kez never takes its own build version for the plugin's: when neither
// QMB_OVERRIDE_PKG_VERSION nor the plugin's manifest gives a valid version,
// hook-idle records and queues nothing and says why, and status says the same.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// Crosses each broken version source with two home states, then runs status and hook-idle on the
// same home and environment. Both must give the same reason, and the sentinel and spools must come
// out as they went in.
TEST(running_version_process, without_a_valid_running_version_nothing_is_recorded) {
  struct Case {
    std::string name;
    std::optional<std::string> override_version;  // nullopt: unset
    bool has_plugin_root;
    std::optional<std::string> manifest;  // nullopt: no plugin.json
    std::string why;                      // {manifest} stands for the manifest's path
  };
  // An empty override must give the same reason as an unset one. The last case pairs the override
  // "latest" with a valid manifest version, 1.10.10, and still expects a refusal, so a bad
  // override must not fall back to the manifest.
  const Case cases[] = {
      {"no plugin root", std::nullopt, false, std::nullopt,
       "neither QMB_OVERRIDE_PKG_VERSION nor CLAUDE_PLUGIN_ROOT is set"},
      {"empty override, no plugin root", "", false, std::nullopt,
       "neither QMB_OVERRIDE_PKG_VERSION nor CLAUDE_PLUGIN_ROOT is set"},
      {"no manifest", std::nullopt, true, std::nullopt, "{manifest} does not exist"},
      {"manifest not JSON", std::nullopt, true, "{\"version\":", "{manifest} is not a JSON object"},
      {"manifest an array", std::nullopt, true, R"(["1.10.10"])",
       "{manifest} is not a JSON object"},
      {"manifest without version", std::nullopt, true, R"({"name":"plugin"})",
       "{manifest} has no \"version\" string"},
      {"manifest version a number", std::nullopt, true, R"({"version":11010})",
       "{manifest} has no \"version\" string"},
      {"manifest version not semver", std::nullopt, true, R"({"version":"1.10"})",
       "running version \"1.10\" from the plugin's manifest is not a valid semver version"},
      {"manifest a directory", std::nullopt, true, std::nullopt,
       "cannot read {manifest}: not a regular file"},
      {"override not semver", "latest", true, R"({"version":"1.10.10"})",
       "running version \"latest\" from QMB_OVERRIDE_PKG_VERSION is not a valid semver version"},
  };
  // The empty optional leaves the home without a sentinel, so a run that wrongly records a version
  // would create one.
  for (const std::optional<std::string_view> sentinel :
       {std::optional<std::string_view>(kOldVersion), std::optional<std::string_view>()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (sentinel ? ", upgrade due" : ", first install"));
      const KezHome home;
      home.add_perch("p", "s");
      if (sentinel) {
        home.record(*sentinel);
      }
      const fs::path manifest = home.plugin() / ".claude-plugin" / "plugin.json";
      if (c.manifest) {
        // A directory can't be expressed as manifest text, so that case is picked by its name;
        // renaming it in the table alone would leave no manifest at all.
        write_text(manifest, *c.manifest);
      } else if (c.name == "manifest a directory") {
        fs::create_directories(manifest);
      }
      KezRun stop = home.hook_idle("s", "");
      // Erasing first keeps unset distinct from empty: only a case with an override, even "", puts
      // the variable back.
      stop.env.erase("QMB_OVERRIDE_PKG_VERSION");
      if (c.override_version) {
        stop.env["QMB_OVERRIDE_PKG_VERSION"] = *c.override_version;
      }
      if (!c.has_plugin_root) {
        stop.env.erase("CLAUDE_PLUGIN_ROOT");
      }
      // Copied after the environment edits, so status judges the same version sources as the stop.
      KezRun status = stop;
      status.args = {"status", "--json", "--session", "s"};
      status.input.clear();
      std::string why = c.why;
      if (const auto at = why.find("{manifest}"); at != std::string::npos) {
        why.replace(at, std::string_view("{manifest}").size(), manifest.string());
      }
      // Read ahead of both runs, so a rewrite by either one shows up below.
      const std::optional<std::string> before =
          sentinel ? std::optional(read_text(home.sentinel())) : std::nullopt;

      // Status goes first, so it reports on the home before the stop has touched it.
      const KezResult shown = run_kez(status);
      const KezResult stopped = run_kez(stop);

      // Fatal, since the output is parsed as JSON next; a failure here also ends the remaining
      // cases.
      ASSERT_EQ(shown.exit_code, 0) << shown.describe();
      const nlohmann::json report = nlohmann::json::parse(shown.out);
      EXPECT_EQ(report["running_version"]["valid"], false);
      EXPECT_EQ(report["hook_idle"]["action"], "nothing");
      EXPECT_EQ(report["hook_idle"]["explanation"], "nothing: no running version: " + why);
      EXPECT_TRUE(kept_hook_promises(stopped));
      EXPECT_EQ(stopped.err, "kez hook-idle: nothing: no running version: " + why + "\n");
      EXPECT_EQ(fs::exists(home.sentinel()), sentinel.has_value());
      if (before) {
        EXPECT_EQ(read_text(home.sentinel()), *before);
      }
      // No message was queued during setup, so a single row would have to come from these runs.
      EXPECT_EQ(home.total_rows(), 0u);
    }
  }
}

}  // namespace
}  // namespace kez::testing
