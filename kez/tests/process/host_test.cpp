// Plays the host for the sample plugin: installs kez into a copy of it, reads
// its hooks/hooks.json and runs each Stop command the way the host does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "kez_home.hpp"
#include "plugin_install.hpp"

#if !defined(KEZ_SAMPLE_PLUGIN) || !defined(KEZ_PLATFORM_DIR)
#error "KEZ_SAMPLE_PLUGIN and KEZ_PLATFORM_DIR must be defined by the build"
#endif

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// The host's own default when a hook gives no timeout.
constexpr int kDefaultHookTimeoutSeconds = 60;

struct StopCommand {
  std::string command;
  int timeout_seconds = kDefaultHookTimeoutSeconds;
};

std::vector<StopCommand> stop_commands(const fs::path& plugin) {
  const auto hooks = nlohmann::json::parse(read_text(plugin / "hooks" / "hooks.json"));
  std::vector<StopCommand> commands;
  for (const auto& group : hooks.at("hooks").at("Stop")) {
    for (const auto& hook : group.at("hooks")) {
      if (hook.at("type") == "command") {
        commands.push_back({hook.at("command").get<std::string>(),
                            hook.value("timeout", kDefaultHookTimeoutSeconds)});
      }
    }
  }
  return commands;
}

// The versions of the changelog's "## [VERSION] - DATE" headings, in file order.
std::vector<std::string> changelog_versions(const std::string& changelog) {
  static const std::regex heading(R"(^## \[([^\]]+)\] - \d{4}-\d{2}-\d{2}$)",
                                  std::regex::multiline);
  std::vector<std::string> versions;
  for (std::sregex_iterator it(changelog.begin(), changelog.end(), heading), end; it != end; ++it) {
    versions.push_back((*it)[1]);
  }
  return versions;
}

class Host {
 public:
  Host(fs::path plugin, fs::path home, fs::path root)
      : plugin_(std::move(plugin)), home_(std::move(home)), root_(std::move(root)) {}

  // One Stop of session: every Stop command, through sh -c, payload on stdin.
  void stop(std::string_view session) const {
    const std::string payload =
        nlohmann::json{
            {"session_id", session},     {"transcript_path", (root_ / "t.jsonl").string()},
            {"cwd", root_.string()},     {"permission_mode", "default"},
            {"hook_event_name", "Stop"}, {"stop_hook_active", false}}
            .dump();
    for (const StopCommand& hook : stop_commands(plugin_)) {
      SCOPED_TRACE(hook.command);
      KezRun run;
      run.program = "/bin/sh";
      run.args = {"-c", hook.command};
      run.env = {{"CLAUDE_PLUGIN_ROOT", plugin_.string()},
                 {"QMB_HOME", home_.string()},
                 {"HOME", root_.string()}};
      run.input = payload;
      run.kill_after = std::chrono::seconds(hook.timeout_seconds);
      const KezResult result = run_kez(run);
      EXPECT_NE(result.signal, SIGKILL)
          << "the Stop hook ran past its " << hook.timeout_seconds << " s timeout";
      EXPECT_EQ(result.exit_code, 0) << result.describe();
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }
  }

 private:
  fs::path plugin_;
  fs::path home_;
  fs::path root_;
};

TEST(host, sample_plugin_stop_hook_announces_an_upgrade_once) {
  const TempDir root;
  const fs::path prefix = root.path() / "prefix";
  install_build(prefix);
  ASSERT_EQ(installed_files(prefix),
            (std::vector<std::string>{"bin/kez", "share/man/man1/kez.1.gz"}));

  // A space in the path proves the command quotes ${CLAUDE_PLUGIN_ROOT}.
  const fs::path plugin = root.path() / "plugins" / "kez example";
  fs::create_directories(plugin);
  fs::copy(KEZ_SAMPLE_PLUGIN, plugin, fs::copy_options::recursive);
  // The plugin's bin/kez is the launcher that picks this machine's build.
  fs::create_directories(plugin / "bin" / KEZ_PLATFORM_DIR);
  fs::copy_file(prefix / "bin" / "kez", plugin / "bin" / KEZ_PLATFORM_DIR / "kez");
  ASSERT_FALSE(stop_commands(plugin).empty());

  const std::string shipped =
      nlohmann::json::parse(read_text(plugin / ".claude-plugin" / "plugin.json")).at("version");
  const std::vector<std::string> versions = changelog_versions(read_text(plugin / "CHANGELOG.md"));
  ASSERT_GE(versions.size(), 2u);
  ASSERT_EQ(versions.front(), shipped) << "the newest changelog entry is the plugin's version";
  const std::string& oldest = versions.back();
  const std::size_t steps = versions.size() - 1;

  const fs::path home = root.path() / "qmb";
  const fs::path perch = home / "kezery" / "host-perch";
  write_text(perch / "info.json",
             nlohmann::json{{"session_id", "host-session"}, {"mode", "listen"}, {"pid", ::getpid()}}
                 .dump());
  write_text(perch / "ready", "");
  const Host host(plugin, home, root.path());

  // The user had the oldest release: the first stop only records it.
  set_manifest_version(plugin, oldest);
  host.stop("host-session");
  EXPECT_EQ(read_text(home / "last-seen-version.json"), recorded(oldest));
  EXPECT_EQ(read_spool(perch / "spool.db").size(), 0u);

  // The upgrade: one stop queues one notice, covering every release since.
  set_manifest_version(plugin, shipped);
  host.stop("host-session");
  const std::vector<SpoolRow> rows = read_spool(perch / "spool.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "version-change");
  for (const std::string& marker : {"<old>" + oldest + "</old>", "<new>" + shipped + "</new>",
                                    "<step_count>" + std::to_string(steps) + "</step_count>"}) {
    EXPECT_TRUE(rows[0].body.contains(marker)) << marker << " missing from:\n" << rows[0].body;
  }
  EXPECT_EQ(read_text(home / "last-seen-version.json"), recorded(shipped));

  // Told once: the next stop is silent.
  host.stop("host-session");
  EXPECT_EQ(read_spool(perch / "spool.db"), rows);
  EXPECT_EQ(read_text(home / "last-seen-version.json"), recorded(shipped));
}

}  // namespace
}  // namespace kez::testing
