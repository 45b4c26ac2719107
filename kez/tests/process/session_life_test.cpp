// Plays the host for a plugin laid out by `cmake --install --component
// plugin`: every hook of its hooks/hooks.json, for the event the host would
// fire, through sh -c with the host's payload and environment, the hooks of
// one event side by side as the host starts them. A whole life: install,
// session start, upgrade, stop, prompts, session end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>

#include "kez_home.hpp"
#include "plugin_install.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDefaultHookTimeoutSeconds = 60;

// Installs the plugin component of this build into dir, as an author would.
void install_plugin(const fs::path& dir) {
  install_build(dir, "plugin");
}

// What one hook printed, in the order hooks.json lists them.
struct HookOutput {
  std::string command;
  std::string out;
};

// One installed plugin, with the data folder the host gives it.
class PluginHost {
 public:
  // data is the folder the host gives the plugin; with gives_data false the
  // host sets no CLAUDE_PLUGIN_DATA (older hosts) and data is where kez is
  // expected to keep the plugin's home.
  PluginHost(fs::path plugin, fs::path data, fs::path root, bool gives_data = true)
      : plugin_(std::move(plugin)),
        data_(std::move(data)),
        root_(std::move(root)),
        gives_data_(gives_data) {}

  const fs::path& data() const { return data_; }

  std::vector<HookOutput> fire(std::string_view event, std::string_view session,
                               const json& extra = json::object()) const {
    json payload = {{"session_id", session},
                    {"transcript_path", (root_ / "t.jsonl").string()},
                    {"cwd", root_.string()},
                    {"hook_event_name", event}};
    payload.update(extra);
    std::vector<KezRun> runs;
    std::vector<int> timeouts;
    const json hooks = json::parse(read_text(plugin_ / "hooks" / "hooks.json")).at("hooks");
    if (!hooks.contains(event)) {
      return {};
    }
    for (const json& group : hooks.at(event)) {
      for (const json& hook : group.at("hooks")) {
        KezRun run;
        run.program = "/bin/sh";
        run.args = {"-c", hook.at("command").get<std::string>()};
        // No QMB_HOME: the home is the plugin's own data folder.
        run.env = {{"CLAUDE_PLUGIN_ROOT", plugin_.string()}, {"HOME", root_.string()}};
        if (gives_data_) {
          run.env.emplace("CLAUDE_PLUGIN_DATA", data_.string());
        }
        run.input = payload.dump();
        timeouts.push_back(hook.value("timeout", kDefaultHookTimeoutSeconds));
        run.kill_after = std::chrono::seconds(timeouts.back());
        runs.push_back(std::move(run));
      }
    }
    const std::vector<KezResult> results = run_kez_together(runs);
    std::vector<HookOutput> outputs;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const KezResult& result = results[i];
      SCOPED_TRACE(runs[i].args[1]);
      EXPECT_NE(result.signal, SIGKILL) << "ran past its " << timeouts[i] << " s timeout";
      EXPECT_EQ(result.exit_code, 0) << result.describe();
      EXPECT_EQ(result.err, "");
      outputs.push_back({runs[i].args[1], result.out});
    }
    return outputs;
  }

  // Everything the hooks of a session start added to its context.
  std::vector<std::string> start(std::string_view session) const {
    return contexts("SessionStart", session, {{"source", "startup"}});
  }
  void stop(std::string_view session) const {
    for (const HookOutput& hook : fire("Stop", session, {{"stop_hook_active", false}})) {
      EXPECT_EQ(hook.out, "") << hook.command;
    }
  }
  // Everything the hooks of one prompt added to the session's context.
  std::vector<std::string> prompt(std::string_view session) const {
    return contexts("UserPromptSubmit", session, {{"prompt", "go on"}});
  }
  // The additional context the hooks of event hand the session, each output
  // checked against the host's form: one line, one JSON object.
  std::vector<std::string> contexts(std::string_view event, std::string_view session,
                                    const json& extra) const {
    std::vector<std::string> context;
    for (const HookOutput& hook : fire(event, session, extra)) {
      if (hook.out.empty()) {
        continue;
      }
      EXPECT_TRUE(hook.out.ends_with('\n')) << hook.out;
      EXPECT_EQ(hook.out.find('\n'), hook.out.size() - 1) << "one line: " << hook.out;
      const json output = json::parse(hook.out);
      EXPECT_EQ(output.size(), 1u) << hook.out;
      EXPECT_EQ(output.at("hookSpecificOutput").at("hookEventName"), event);
      context.push_back(output.at("hookSpecificOutput").at("additionalContext"));
    }
    return context;
  }

  void end(std::string_view session) const {
    for (const HookOutput& hook : fire("SessionEnd", session, {{"reason", "exit"}})) {
      EXPECT_EQ(hook.out, "") << hook.command;
    }
  }

  fs::path perch(std::string_view session) const {
    return data_ / "kezery" / ("session-" + std::string(session));
  }

 private:
  fs::path plugin_;
  fs::path data_;
  fs::path root_;
  bool gives_data_ = true;
};

// A `kez deliver` for a prompt of session, as the host would start it.
KezRun deliver_run(const fs::path& plugin, const fs::path& data, std::string_view session) {
  KezRun run;
  run.args = {"deliver"};
  run.env = {{"CLAUDE_PLUGIN_ROOT", plugin.string()}, {"CLAUDE_PLUGIN_DATA", data.string()}};
  run.input = json{{"session_id", session}, {"hook_event_name", "UserPromptSubmit"}}.dump();
  return run;
}

// What the model reads of the sample plugin's notice: its name, and its
// changelog by a path the model's own tools can open.
void expect_resolved(const std::string& notice, const fs::path& plugin) {
  EXPECT_TRUE(notice.contains("<plugin>kez-example</plugin>\n")) << notice;
  EXPECT_TRUE(notice.contains("The plugin \"kez-example\" was updated")) << notice;
  EXPECT_TRUE(notice.contains("<changelog_path>" + (plugin / "CHANGELOG.md").string() +
                              "</changelog_path>"))
      << notice;
  EXPECT_FALSE(notice.contains("$CLAUDE_PLUGIN_ROOT")) << notice;
}

// One plugin installed in a throw-away root, upgraded from 1.1.0 to 1.2.0
// while session s ran: the notice waits in s's spool for its next prompt.
struct NoticeWaiting {
  NoticeWaiting() {
    install_plugin(plugin);
    set_manifest_version(plugin, "1.1.0");
    host.start("s");
    host.stop("s");
    set_manifest_version(plugin, "1.2.0");
    host.stop("s");
  }

  // A `kez deliver` for s's next prompt, as the host would start it.
  KezRun deliver() const { return deliver_run(plugin, host.data(), "s"); }

  const TempDir root;
  const fs::path plugin = root.path() / "plugin";
  const PluginHost host{plugin, root.path() / "data", root.path()};
};

TEST(session_life, a_session_from_before_an_upgrade_hears_of_it_once_at_its_next_prompt) {
  const TempDir root;
  // A space in the path proves every command quotes ${CLAUDE_PLUGIN_ROOT}.
  const fs::path plugin = root.path() / "plugins" / "kez example";
  install_plugin(plugin);
  ASSERT_EQ(installed_files(plugin),
            (std::vector<std::string>{".claude-plugin/plugin.json", "CHANGELOG.md",
                                      "hooks/hooks.json", "kez/LICENSE", "kez/launch",
                                      std::string("kez/") + KEZ_PLATFORM_DIR + "/kez"}));
  const PluginHost host(plugin, root.path() / "data" / "kez-example", root.path());

  // The user has 1.0.0; both sessions start on it, side by side.
  set_manifest_version(plugin, "1.0.0");
  EXPECT_EQ(host.start("session-a"), std::vector<std::string>{});
  EXPECT_EQ(host.start("session-b"), std::vector<std::string>{});
  for (const std::string_view session : {"session-a", "session-b"}) {
    const json info = json::parse(read_text(host.perch(session) / "info.json"));
    EXPECT_EQ(info.at("session_id"), session);
    EXPECT_EQ(info.at("mode"), "listen");
    EXPECT_EQ(info.at("pid"), ::getpid());
    // What tells this process from a later one given its id (Linux only).
    EXPECT_TRUE(info.at("pid_start").is_string()) << info.dump();
    EXPECT_TRUE(info.at("pid_ns").is_string()) << info.dump();
    EXPECT_TRUE(fs::is_regular_file(host.perch(session) / "ready"));
  }
  host.stop("session-a");
  EXPECT_EQ(read_text(host.data() / "last-seen-version.json"), recorded("1.0.0"));
  EXPECT_EQ(host.prompt("session-a"), std::vector<std::string>{});

  // The upgrade lands while both sessions run; session a stops first.
  set_manifest_version(plugin, "1.2.0");
  host.stop("session-a");
  host.stop("session-b");
  EXPECT_EQ(read_text(host.data() / "last-seen-version.json"), recorded("1.2.0"));

  const std::vector<std::string> context = host.prompt("session-a");
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(read_spool(host.perch("session-a") / "spool.db"), std::vector<SpoolRow>{});
  for (const std::string_view marker :
       {"<qmb-version-changelog>", "<old>1.0.0</old>", "<new>1.2.0</new>",
        "<step_count>2</step_count>", "</qmb-version-changelog>"}) {
    EXPECT_TRUE(context[0].contains(marker)) << marker << " missing from:\n" << context[0];
  }
  EXPECT_EQ(host.prompt("session-a"), std::vector<std::string>{});
  EXPECT_EQ(host.prompt("session-b"), std::vector<std::string>{});

  host.end("session-a");
  EXPECT_FALSE(fs::exists(host.perch("session-a")));
  EXPECT_TRUE(fs::exists(host.perch("session-b") / "info.json"));
  host.end("session-b");
  EXPECT_TRUE(fs::is_empty(host.data() / "kezery"));
}

TEST(session_life, a_notice_left_by_a_session_that_ended_goes_to_the_next_one) {
  const TempDir root;
  const fs::path plugin = root.path() / "plugin";
  install_plugin(plugin);
  const PluginHost host(plugin, root.path() / "data", root.path());
  set_manifest_version(plugin, "1.1.0");
  host.start("first");
  host.stop("first");
  set_manifest_version(plugin, "1.2.0");
  // The stop after the upgrade queues the notice; the user quits before
  // another prompt.
  host.stop("first");
  host.end("first");
  EXPECT_FALSE(fs::exists(host.perch("first") / "ready"));

  // The start only perches (taking the ended perch's notices over); the
  // first prompt delivers them.
  EXPECT_EQ(host.start("second"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(host.perch("first")));
  const std::vector<std::string> context = host.prompt("second");
  ASSERT_EQ(context.size(), 1u);
  EXPECT_TRUE(context[0].contains("<new>1.2.0</new>")) << context[0];
  EXPECT_EQ(host.prompt("second"), std::vector<std::string>{});
}

// a has seen 1.2.0; b, whose changelog is the same, has seen 1.0.0. Where
// the host gives no data folder, the plugins' names keep their homes apart.
void two_plugins_each_announce_their_own_upgrade(bool host_gives_data) {
  const TempDir root;
  const fs::path plugin_a = root.path() / "plugins" / "a";
  const fs::path plugin_b = root.path() / "plugins" / "b";
  install_plugin(plugin_a);
  install_plugin(plugin_b);
  for (const fs::path& plugin : {plugin_a, plugin_b}) {
    const fs::path manifest = plugin / ".claude-plugin" / "plugin.json";
    json named = json::parse(read_text(manifest));
    named["name"] = "plugin-" + plugin.filename().string();
    write_text(manifest, named.dump());
  }
  const fs::path data = host_gives_data ? root.path() / "data" : root.path() / ".qmb" / "plugins";
  const PluginHost a(plugin_a, data / "plugin-a", root.path(), host_gives_data);
  const PluginHost b(plugin_b, data / "plugin-b", root.path(), host_gives_data);

  set_manifest_version(plugin_a, "1.1.0");
  set_manifest_version(plugin_b, "1.0.0");
  for (const PluginHost* host : {&a, &b}) {
    host->start("s");
    host->stop("s");
  }
  set_manifest_version(plugin_a, "1.2.0");
  set_manifest_version(plugin_b, "1.1.0");
  for (const PluginHost* host : {&a, &b}) {
    host->stop("s");
  }

  // b's 1.1.0 is older than a's 1.2.0, and still news to b's users.
  const std::vector<std::string> from_a = a.prompt("s");
  const std::vector<std::string> from_b = b.prompt("s");
  ASSERT_EQ(from_a.size(), 1u);
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_TRUE(from_a[0].contains("<old>1.1.0</old>")) << from_a[0];
  EXPECT_TRUE(from_a[0].contains("<new>1.2.0</new>")) << from_a[0];
  EXPECT_TRUE(from_b[0].contains("<old>1.0.0</old>")) << from_b[0];
  EXPECT_TRUE(from_b[0].contains("<new>1.1.0</new>")) << from_b[0];
  EXPECT_EQ(read_text(a.data() / "last-seen-version.json"), recorded("1.2.0"));
  EXPECT_EQ(read_text(b.data() / "last-seen-version.json"), recorded("1.1.0"));
}

TEST(session_life, two_plugins_side_by_side_each_announce_their_own_upgrade) {
  two_plugins_each_announce_their_own_upgrade(true);
}

TEST(session_life, two_plugins_without_the_hosts_data_folders_each_announce_their_own_upgrade) {
  two_plugins_each_announce_their_own_upgrade(false);
}

TEST(session_life, a_session_started_after_an_upgrade_hears_of_it_with_its_first_prompt) {
  const TempDir root;
  const fs::path plugin = root.path() / "plugins" / "kez example";
  install_plugin(plugin);
  const PluginHost host(plugin, root.path() / "data", root.path());
  set_manifest_version(plugin, "1.1.0");
  host.start("before");
  // Nothing recorded yet: the first prompt records the version it runs.
  EXPECT_EQ(host.prompt("before"), std::vector<std::string>{});
  EXPECT_EQ(read_text(host.data() / "last-seen-version.json"), recorded("1.1.0"));
  host.end("before");

  set_manifest_version(plugin, "1.2.0");
  EXPECT_EQ(host.start("after"), std::vector<std::string>{});
  const std::vector<std::string> context = host.prompt("after");
  ASSERT_EQ(context.size(), 1u);
  EXPECT_TRUE(context[0].contains("<old>1.1.0</old>\n<new>1.2.0</new>")) << context[0];
  expect_resolved(context[0], plugin);
  EXPECT_EQ(read_text(host.data() / "last-seen-version.json"), recorded("1.2.0"));
  // Once: neither its own stop nor its later prompts tell it again.
  host.stop("after");
  EXPECT_EQ(host.prompt("after"), std::vector<std::string>{});
  EXPECT_EQ(read_spool(host.perch("after") / "spool.db"), std::vector<SpoolRow>{});
}

TEST(session_life, the_first_prompts_of_two_new_sessions_tell_one_of_them) {
  const TempDir root;
  const fs::path plugin = root.path() / "plugin";
  install_plugin(plugin);
  const PluginHost host(plugin, root.path() / "data", root.path());
  set_manifest_version(plugin, "1.1.0");
  host.start("old");
  host.stop("old");
  host.end("old");
  set_manifest_version(plugin, "1.2.0");
  host.start("a");
  host.start("b");

  // One notice per upgrade, home-wide, whichever prompt comes first.
  const std::vector<KezResult> results = run_kez_together(
      {deliver_run(plugin, host.data(), "a"), deliver_run(plugin, host.data(), "b")});
  std::size_t told = 0;
  for (const KezResult& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
    EXPECT_EQ(result.err, "");
    told += result.out.empty() ? 0 : 1;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(host.prompt("a"), std::vector<std::string>{});
  EXPECT_EQ(host.prompt("b"), std::vector<std::string>{});
}

TEST(session_life, the_spool_keeps_the_notice_as_queued_and_the_model_gets_it_resolved) {
  const NoticeWaiting waiting;
  const std::vector<SpoolRow> rows = read_spool(waiting.host.perch("s") / "spool.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(
      rows[0].body.contains("<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>"))
      << rows[0].body;
  EXPECT_FALSE(rows[0].body.contains("<plugin>")) << rows[0].body;
  const std::vector<std::string> context = waiting.host.prompt("s");
  ASSERT_EQ(context.size(), 1u);
  expect_resolved(context[0], waiting.plugin);
}

// What is wrong with the plugin never fails a prompt or puts anything but
// the host's JSON on stdout.
TEST(session_life, a_broken_plugin_never_fails_a_prompt) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> break_it;
    bool told;
    std::string err;
  };
  const Case cases[] = {
      {"no manifest",
       [](const fs::path& plugin) { fs::remove(plugin / ".claude-plugin" / "plugin.json"); }, false,
       ""},
      {"a version that is not one",
       [](const fs::path& plugin) { set_manifest_version(plugin, "one point two"); }, false, ""},
      {"a manifest that is not JSON",
       [](const fs::path& plugin) { write_text(plugin / ".claude-plugin" / "plugin.json", "{"); },
       false, ""},
      {"no changelog", [](const fs::path& plugin) { fs::remove(plugin / "CHANGELOG.md"); }, true,
       "CHANGELOG.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const TempDir root;
    const fs::path plugin = root.path() / "plugin";
    install_plugin(plugin);
    const PluginHost host(plugin, root.path() / "data", root.path());
    set_manifest_version(plugin, "1.1.0");
    host.start("s");
    host.stop("s");
    set_manifest_version(plugin, "1.2.0");
    c.break_it(plugin);
    const KezResult result = run_kez(deliver_run(plugin, host.data(), "s"));
    EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
    if (c.told) {
      EXPECT_TRUE(result.out.starts_with("{\"hookSpecificOutput\":")) << result.out;
      EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
      EXPECT_TRUE(result.out.contains("<step_count>1</step_count>")) << result.out;
      EXPECT_TRUE(result.err.starts_with("kez deliver: ")) << result.err;
      EXPECT_TRUE(result.err.contains(c.err)) << result.err;
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(session_life, racing_prompts_deliver_a_notice_once) {
  const NoticeWaiting waiting;
  const std::vector<KezResult> results =
      run_kez_together(std::vector<KezRun>(4, waiting.deliver()));
  std::size_t delivered = 0;
  for (const KezResult& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
    delivered += result.out.empty() ? 0 : 1;
  }
  EXPECT_EQ(delivered, 1u);
}

TEST(session_life, a_new_session_removes_the_perches_of_ended_ones) {
  const TempDir root;
  const fs::path plugin = root.path() / "plugin";
  install_plugin(plugin);
  const PluginHost host(plugin, root.path() / "data", root.path());
  // A session whose host process is gone without a SessionEnd: killed, or
  // the machine went down.
  host.start("crashed");
  json info = json::parse(read_text(host.perch("crashed") / "info.json"));
  // A pid far above any the kernel hands out names no process.
  info["pid"] = 1 << 30;
  write_text(host.perch("crashed") / "info.json", info.dump());

  host.start("next");
  EXPECT_FALSE(fs::exists(host.perch("crashed")));
  EXPECT_TRUE(fs::exists(host.perch("next")));
}

TEST(session_life, a_failed_write_keeps_the_notice_and_says_so) {
  const NoticeWaiting waiting;
  KezRun deliver = waiting.deliver();
  deliver.program = "/bin/sh";
  deliver.args = {"-c", std::string("\"") + KEZ_BINARY + "\" deliver > /dev/full"};
  const KezResult full = run_kez(deliver);
  EXPECT_EQ(full.exit_code, 1) << full.describe();
  EXPECT_EQ(full.err,
            "kez deliver: cannot write to stdout; the queued messages stay in the spool\n");
  EXPECT_EQ(read_spool(waiting.host.perch("s") / "spool.db").size(), 1u);
  EXPECT_EQ(waiting.host.prompt("s").size(), 1u);
}

}  // namespace
}  // namespace kez::testing
