// Plays the host for the sample plugin: installs kez into a copy of it, reads
// its hooks/hooks.json and runs each Stop command the way the host does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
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
  // The plugin's kez/launch picks this machine's build.
  fs::create_directories(plugin / "kez" / KEZ_PLATFORM_DIR);
  fs::copy_file(prefix / "bin" / "kez", plugin / "kez" / KEZ_PLATFORM_DIR / "kez");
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

// Every kez hook command of the plugin's hooks/hooks.json, in file order.
std::vector<std::string> hook_commands(const fs::path& plugin) {
  const auto hooks = nlohmann::json::parse(read_text(plugin / "hooks" / "hooks.json")).at("hooks");
  std::vector<std::string> commands;
  for (const auto& [event, groups] : hooks.items()) {
    for (const auto& group : groups) {
      for (const auto& hook : group.at("hooks")) {
        commands.push_back(hook.at("command").get<std::string>());
      }
    }
  }
  return commands;
}

TEST(host, installing_again_replaces_kez_and_keeps_the_plugins_own_files) {
  const TempDir root;
  const fs::path plugin = root.path() / "my plugin";
  install_build(plugin, "plugin");
  // The author makes the plugin theirs, and kez's own files go stale.
  const std::vector<std::pair<fs::path, std::string>> own = {
      {".claude-plugin/plugin.json", R"({"name":"mine","version":"3.0.0"})"},
      {"CHANGELOG.md", "# Mine\n\n## [3.0.0] - 2026-12-01\n"},
      {"hooks/hooks.json", R"({"hooks":{}})"},
      {"LICENSE", "the author's licence\n"},
  };
  for (const auto& [file, text] : own) {
    write_text(plugin / file, text);
  }
  write_text(plugin / "kez" / "launch", "stale\n");
  write_text(plugin / "kez" / KEZ_PLATFORM_DIR / "kez", "stale\n");

  install_build(plugin, "plugin");
  for (const auto& [file, text] : own) {
    EXPECT_EQ(read_text(plugin / file), text) << file;
  }
  EXPECT_EQ(read_text(plugin / "kez" / "launch"),
            read_text(fs::path(KEZ_SAMPLE_PLUGIN) / "kez" / "launch"));
  EXPECT_NE(read_text(plugin / "kez" / KEZ_PLATFORM_DIR / "kez"), "stale\n");
  EXPECT_TRUE(fs::is_regular_file(plugin / "kez" / "LICENSE"));
}

// Hook commands read the launcher into their own shell, where $0 names the
// shell; people and scripts run it as a program. Each way starts this
// machine's kez with the arguments given.
TEST(host, the_launcher_starts_the_machines_kez_read_by_a_shell_or_run) {
  const TempDir root;
  const fs::path plugin = root.path() / "my plugin";
  install_build(plugin, "plugin");
  KezRun direct;
  direct.args = {"--version"};
  const KezResult expected = run_kez(direct);
  ASSERT_EQ(expected.exit_code, 0) << expected.describe();
  struct Way {
    std::string_view name;
    std::string script;  // $1 is the plugin folder
    std::string zero;    // the shell's $0
  };
  const std::vector<Way> ways = {
      {"read into the shell, as the hooks do", R"(root=$1; set -- --version; . "$root/kez/launch")",
       "sh"},
      {"read into a shell whose $0 is a path", R"(root=$1; set -- --version; . "$root/kez/launch")",
       "/bin/sh"},
      {"run by its path", R"("$1/kez/launch" --version)", "sh"},
      {"run from its own folder", R"(cd "$1/kez" && ./launch --version)", "sh"},
      {"run by a relative path", R"(cd "$1" && kez/launch --version)", "sh"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    KezRun run;
    run.program = "/bin/sh";
    run.args = {"-c", way.script, way.zero, plugin.string()};
    run.env = {{"CLAUDE_PLUGIN_ROOT", plugin.string()}};
    const KezResult result = run_kez(run);
    EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(host, with_no_kez_for_the_machine_every_hook_exits_0_and_prints_nothing) {
  const TempDir root;
  const fs::path plugin = root.path() / "plugin";
  install_build(plugin, "plugin");
  fs::remove_all(plugin / "kez" / KEZ_PLATFORM_DIR);
  const std::vector<std::string> commands = hook_commands(plugin);
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    KezRun run;
    run.program = "/bin/sh";
    run.args = {"-c", command};
    run.env = {{"CLAUDE_PLUGIN_ROOT", plugin.string()},
               {"CLAUDE_PLUGIN_DATA", (root.path() / "data").string()},
               {"HOME", root.path().string()}};
    run.input = R"({"session_id":"s","hook_event_name":"UserPromptSubmit"})";
    const KezResult result = run_kez(run);
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("kez: this plugin ships no kez for ")) << result.err;
  }
}

// What an author's release can get wrong never shows the user a hook error:
// every hook exits 0 (kez release-check names the fault).
TEST(host, a_broken_release_never_fails_a_hook) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& plugin)> break_it;
  };
  const std::vector<Case> cases = {
      {"no changelog", [](const fs::path& p) { fs::remove(p / "CHANGELOG.md"); }},
      {"a changelog that is a folder",
       [](const fs::path& p) {
         fs::remove(p / "CHANGELOG.md");
         fs::create_directory(p / "CHANGELOG.md");
       }},
      {"no manifest", [](const fs::path& p) { fs::remove(p / ".claude-plugin" / "plugin.json"); }},
      {"a manifest without a version",
       [](const fs::path& p) {
         write_text(p / ".claude-plugin" / "plugin.json", R"({"name":"x"})");
       }},
      {"a version with a v", [](const fs::path& p) { set_manifest_version(p, "v1.3.0"); }},
      {"a manifest that is not JSON",
       [](const fs::path& p) { write_text(p / ".claude-plugin" / "plugin.json", "{"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const fs::path plugin = root.path() / "plugin";
    install_build(plugin, "plugin");
    const fs::path data = root.path() / "data";
    // The user last heard of an older version, so every hook has work to try.
    write_text(data / "last-seen-version.json", recorded("1.0.0"));
    c.break_it(plugin);
    for (const std::string& command : hook_commands(plugin)) {
      SCOPED_TRACE(command);
      KezRun run;
      run.program = "/bin/sh";
      run.args = {"-c", command};
      run.env = {{"CLAUDE_PLUGIN_ROOT", plugin.string()},
                 {"CLAUDE_PLUGIN_DATA", data.string()},
                 {"HOME", root.path().string()}};
      run.input = R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"hi"})";
      const KezResult result = run_kez(run);
      EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
      // A missing changelog still lets the notice out (its dates "unknown"):
      // stdout holds nothing or the host's form, never an error.
      if (!result.out.empty()) {
        EXPECT_TRUE(nlohmann::json::parse(result.out).contains("hookSpecificOutput")) << result.out;
      }
    }
  }
}

// A plugin is shipped from its repository: nothing in the layout keeps kez's
// builds out of git.
TEST(host, git_keeps_every_file_of_an_installed_plugin) {
  const TempDir root;
  const fs::path plugin = root.path() / "plugin";
  install_build(plugin, "plugin");
  KezRun git;
  git.program = "/bin/sh";
  git.args = {"-c", "cd \"$1\" && git init -q && git add -A && git ls-files", "sh",
              plugin.string()};
  git.env = {{"HOME", root.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  const KezResult listed = run_kez(git);
  ASSERT_EQ(listed.exit_code, 0) << listed.describe() << listed.err;
  std::vector<std::string> files = installed_files(plugin);
  std::erase_if(files, [](const std::string& file) { return file.starts_with(".git/"); });
  std::string expected;
  for (const std::string& file : files) {
    expected += file + "\n";
  }
  EXPECT_EQ(listed.out, expected);
}

// Hosts that merge hooks by their command text would run only one plugin's
// kez: each command names its plugin.
TEST(host, the_sample_plugins_hook_commands_name_the_plugin) {
  const std::string name = nlohmann::json::parse(read_text(fs::path(KEZ_SAMPLE_PLUGIN) /
                                                           ".claude-plugin" / "plugin.json"))
                               .at("name");
  for (const std::string& command : hook_commands(KEZ_SAMPLE_PLUGIN)) {
    EXPECT_TRUE(command.starts_with("set -- ")) << command;
    EXPECT_TRUE(command.ends_with(R"(; . "${CLAUDE_PLUGIN_ROOT}/kez/launch" # )" + name))
        << command;
  }
}

}  // namespace
}  // namespace kez::testing
