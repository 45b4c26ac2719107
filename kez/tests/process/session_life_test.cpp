// Plays the host for a plugin laid out by `cmake --install --component
// plugin`: every hook of its hooks/hooks.json, for the event the host would
// fire, through sh -c with the host's payload and environment, the hooks of
// one event side by side as the host starts them. A whole life: install,
// session start, upgrade, stop, prompts, session end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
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
  PluginHost(fs::path plugin, fs::path data, fs::path root)
      : plugin_(std::move(plugin)), data_(std::move(data)), root_(std::move(root)) {}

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
        run.env = {{"CLAUDE_PLUGIN_ROOT", plugin_.string()},
                   {"CLAUDE_PLUGIN_DATA", data_.string()},
                   {"HOME", root_.string()}};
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
};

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
  KezRun deliver() const {
    KezRun run;
    run.args = {"deliver"};
    run.env = {{"CLAUDE_PLUGIN_DATA", host.data().string()}};
    run.input = json{{"session_id", "s"}, {"hook_event_name", "UserPromptSubmit"}}.dump();
    return run;
  }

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
            (std::vector<std::string>{".claude-plugin/plugin.json", "CHANGELOG.md", "LICENSE",
                                      "bin/kez", std::string("bin/") + KEZ_PLATFORM_DIR + "/kez",
                                      "hooks/hooks.json"}));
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

  // The host starts perch and deliver side by side: the notice arrives with
  // the start when perch took it over first, else with the first prompt.
  std::vector<std::string> context = host.start("second");
  EXPECT_FALSE(fs::exists(host.perch("first")));
  for (const std::string& more : host.prompt("second")) {
    context.push_back(more);
  }
  ASSERT_EQ(context.size(), 1u);
  EXPECT_TRUE(context[0].contains("<new>1.2.0</new>")) << context[0];
  EXPECT_EQ(host.prompt("second"), std::vector<std::string>{});
}

TEST(session_life, two_plugins_side_by_side_each_announce_their_own_upgrade) {
  const TempDir root;
  const fs::path plugin_a = root.path() / "plugins" / "a";
  const fs::path plugin_b = root.path() / "plugins" / "b";
  install_plugin(plugin_a);
  install_plugin(plugin_b);
  const PluginHost a(plugin_a, root.path() / "data" / "a", root.path());
  const PluginHost b(plugin_b, root.path() / "data" / "b", root.path());

  // a has seen 1.2.0; b, whose changelog is the same, has seen 1.0.0.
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
