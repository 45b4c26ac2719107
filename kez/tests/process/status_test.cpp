/*
 * Runs the kez command end to end, mostly its status subcommand, and checks the exit code, both
 * output streams and what stays on disk. The status tests plant a recorded version, perches and
 * spools in a KezHome, let hook-idle act on it where its result matters, and launch status through
 * status_run. Snapshots of the whole tree before and after turn a write by status into a visible
 * difference. The two cli tests plant nothing and pin the usage errors and the help text.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "../platform_support.hpp"
#include "home/spool.hpp"
#include "kez_home.hpp"
#include "tree_state.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under root and root itself, by path, with its bytes, read without following
// symlinks.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Nothing is skipped and contents are included, so a rewrite of equal length shows even if the
  // modification time comes out the same.
  auto entries = tree_state(root, {}, true);
  // tree_state lists what is below root but not root. Creating and deleting a file directly in
  // root changes only root's own modification time, so root needs an entry too.
  entries[root.string()] = entry_state(root, true);
  return entries;
}

// Builds the run without starting it, so a caller can still change its environment, as the
// missing-home test does with QMB_HOME.
KezRun status_run(const KezHome& home, std::vector<std::string> options) {
  KezRun run;
  run.args = {"status"};
  run.args.insert(run.args.end(), options.begin(), options.end());
  // The version override fixes the running version at kNewVersion, so the expected texts do not
  // depend on the version kez was built with.
  run.env = {{"HOME", home.root().string()},
             {"QMB_HOME", home.home().string()},
             {"CLAUDE_PLUGIN_ROOT", home.plugin().string()},
             {"QMB_OVERRIDE_PKG_VERSION", std::string(kNewVersion)}};
  return run;
}

// The pid is the test process's own, which is still running while kez looks at it, so status can
// report it alive.
void add_live_perch(const KezHome& home, std::string_view id, std::string_view session) {
  write_text(home.perch_dir(id) / "info.json",
             nlohmann::json{{"session_id", session}, {"mode", "listen"}, {"pid", own_process_id()}}
                 .dump());
  write_text(home.perch_dir(id) / "ready", "");
}

TEST(status_process, writes_nothing_in_a_home_with_sentinel_perches_and_spools) {
  const KezHome home;
  home.record(kOldVersion);
  add_live_perch(home, "test-kez", "test-session");
  // hook-idle queues its notice here, so the snapshot includes a spool that kez made itself. The
  // asserts stop the test if this setup failed.
  ASSERT_TRUE(kept_hook_promises(run_kez(home.hook_idle("test-session", kNewVersion))));
  ASSERT_EQ(read_spool(home.spool("test-kez")).size(), 1u);
  // An upgrade due again, a second spool with other senders only, one that
  // SQLite cannot read, a companion directory, and no lock file yet.
  home.record(kOldVersion);
  add_live_perch(home, "other", "other-session");
  enqueue_message(DirFd::open_path(home.home(), false),
                  DirFd::open_path(home.perch_dir("other"), false), "peer", "hello");
  // Claims the same session as test-kez but has no mode, pid or ready file, so status also meets
  // an incomplete perch.
  write_text(home.perch_dir("broken") / "info.json", R"({"session_id":"test-session"})");
  write_text(home.spool("broken"), std::string(4096, 'x'));
  fs::create_directories(home.home() / "kezery" / "test-kez-psyche");
  // With the lock file gone, a status that created one would add an entry to the snapshot.
  fs::remove(home.home() / ".kez.lock");
  // Taken once, after the test's last change, so a write by one variant cannot become the baseline
  // of the next.
  const auto before = snapshot(home.root());

  // Together these cover text and JSON output, no session, a session with perches and a session
  // that no perch has.
  const std::vector<std::vector<std::string>> variants = {
      {}, {"--json"}, {"--session", "test-session"}, {"--session", "nobody", "--json"}};
  for (const auto& options : variants) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const KezResult result = run_kez(status_run(home, options));
    // Neither the unreadable spool nor a session without a perch counts as a failure: the code
    // stays 0 and stderr stays empty.
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_FALSE(result.out.empty());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(home.root()), before);
  }
}

// The recorded version equals the running one, so hook-idle has nothing to queue and creates no
// spool, which the report shows as "no spool".
TEST(status_process, explains_a_stop_that_queued_nothing) {
  const KezHome home;
  home.record(kNewVersion);
  add_live_perch(home, "test-kez", "test-session");
  ASSERT_TRUE(kept_hook_promises(run_kez(home.hook_idle("test-session", kNewVersion))));

  const KezResult result = run_kez(status_run(home, {"--session", "test-session"}));

  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const std::string h = home.home().string();
  // The sentinel's bytes are printed as a quoted string, so each quote inside
  // {"version":"1.10.10"} gets a backslash.
  EXPECT_EQ(result.out, "home: " + h + "\n" +
                            "running version: 1.10.10 (from QMB_OVERRIDE_PKG_VERSION)\n"
                            "sentinel: " +
                            home.sentinel().string() + "\n" +
                            "  bytes: \"{\\\"version\\\":\\\"1.10.10\\\"}\"\n"
                            "  reads as: records 1.10.10\n"
                            "perches: 1\n"
                            "  test-kez: session \"test-session\", mode \"listen\", ready, pid " +
                            std::to_string(own_process_id()) + " alive, no spool\n" +
                            "notice perch for session \"test-session\": test-kez\n"
                            "hook-idle: nothing: recorded 1.10.10 equals running 1.10.10\n");
  std::cout << "kez status after a stop that queued nothing:\n" << result.out;
}

// Asks status before and after the same stop: first it must predict the queued notice, then it
// must show the row and the new record.
TEST(status_process, agrees_with_the_notice_hook_idle_then_queues) {
  const KezHome home;
  home.record(kOldVersion);
  add_live_perch(home, "test-kez", "test-session");

  const KezResult before = run_kez(status_run(home, {"--session", "test-session", "--json"}));
  // Parsing output that is not JSON throws, so a failed run has to end the test here with its
  // description.
  ASSERT_EQ(before.exit_code, 0) << before.describe();
  const auto promised = nlohmann::json::parse(before.out);
  EXPECT_EQ(promised["hook_idle"]["action"], "queue");
  EXPECT_EQ(promised["hook_idle"]["perch"], "test-kez");
  EXPECT_EQ(promised["perches"][0]["spool"]["state"], "missing");

  ASSERT_TRUE(kept_hook_promises(run_kez(home.hook_idle("test-session", kNewVersion))));

  const KezResult after = run_kez(status_run(home, {"--session", "test-session", "--json"}));
  const auto seen = nlohmann::json::parse(after.out);
  EXPECT_EQ(seen["perches"][0]["spool"]["version_change_rows"], 1);
  EXPECT_EQ(seen["sentinel"]["version"], "1.10.10");
  // Raw bytes, escaped once, by JSON itself.
  EXPECT_EQ(seen["sentinel"]["bytes"], read_text(home.sentinel()));
  EXPECT_EQ(seen["hook_idle"]["explanation"], "nothing: recorded 1.10.10 equals running 1.10.10");
}

TEST(status_process, leaves_a_missing_home_missing_and_fails_on_an_unreadable_one) {
  const KezHome home;
  KezRun absent = status_run(home, {});
  // Replaces the home that status_run set with a path nobody created. Status treats that as a
  // valid state and must not create the folder.
  absent.env["QMB_HOME"] = (home.root() / "absent").string();
  const KezResult first_install = run_kez(absent);
  EXPECT_EQ(first_install.exit_code, 0) << first_install.describe();
  EXPECT_FALSE(fs::exists(home.root() / "absent"));

  // The home's name reaches the terminal escaped, in one line with the
  // command's prefix, however it fails. Windows names hold no control
  // characters.
  home.record(kOldVersion);
  // Each pair holds the path given as home and the form the error must show. The sentinel is a
  // file, so it exists but cannot serve as a folder.
  std::vector<std::pair<std::string, std::string>> file_homes = {
      {home.sentinel().string(), home.sentinel().string()}};
#ifndef _WIN32
  // The name starts with byte 0x1b and a terminal's code for red text. The message must show that
  // byte as the four characters \x1b.
  write_text(home.root() / "\x1b[31mred", "a file");
  file_homes.emplace_back((home.root() / "\x1b[31mred").string(),
                          (home.root() / "\\x1b[31mred").string());
#endif
  for (const auto& [path, shown] : file_homes) {
    KezRun file_home = status_run(home, {});
    file_home.env["QMB_HOME"] = path;
    const KezResult unreadable = run_kez(file_home);
    // A home that cannot be read ends with 1, while the usage errors in the next test end with 2.
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "kez status: " + shown + " is not a directory: Not a directory\n");
  }
}

// In the second case the hex escape ends before g, which is no hex digit, so the argument is "bo",
// byte 0x1b, "gus", and the report must spell the byte out.
TEST(cli, names_the_subcommands_when_one_is_unknown_or_missing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Every usage error is one report line, the same way as every other report.
  const Case cases[] = {
      {{"bogus"},
       2,
       "kez: unknown subcommand \"bogus\"; expected hook-idle, perch, deliver, version-remind, "
       "status or release-check (see kez --help)\n"},
      {{"bo\x1bgus", "--json"},
       2,
       "kez: unknown subcommand \"bo\\x1bgus\"; expected hook-idle, perch, deliver, "
       "version-remind, "
       "status or release-check (see kez --help)\n"},
      {{},
       2,
       "kez: a subcommand is required: hook-idle, perch, deliver, version-remind, status or "
       "release-check (see kez --help)\n"},
      {{"status", "--bogus"},
       2,
       "kez: The following argument was not expected: --bogus (see kez --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KezRun run;
    run.args = c.args;
    const KezResult result = run_kez(run);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(cli, help_documents_every_subcommand_its_environment_and_exit_codes) {
  KezRun run;
  run.args = {"--help"};
  const KezResult result = run_kez(run);

  EXPECT_EQ(result.exit_code, 0);
  // The newlines at both ends make each text match a whole line, so a longer line that merely
  // contains it does not pass.
  for (const char* line :
       {"\nhook-idle\n", "\nperch [--end]\n", "\ndeliver\n", "\nversion-remind VERSION\n",
        "\nstatus [--session ID | --payload FILE] [--json]\n",
        "\nrelease-check [--plugin-root DIR] --platform NAME...\n",
        "\n  CLAUDE_PLUGIN_DATA        the data folder the host gives this plugin: the\n",
        "\nEnvironment:\n", "\n  KEZ_ECHO_COMMUNE          when 1, hook-idle does nothing\n",
        "\nExit status:\n", "\n  0  success; hook-idle always exits 0\n"}) {
    EXPECT_TRUE(result.out.contains(line)) << line;
  }
}

}  // namespace
}  // namespace kez::testing
