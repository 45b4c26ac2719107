#include <gtest/gtest.h>

#include <array>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

constexpr StreamKind kPipe = StreamKind::Pipe;
constexpr StreamKind kClosed = StreamKind::Closed;
constexpr StreamKind kBroken = StreamKind::BrokenPipe;

// A stop that has something to report after opening files of its own: the
// upgrade finds the spool blocked, so kez holds the lock file and the staged
// sentinel when it writes to stderr, and then marks the live companion.
TEST(streams, hook_idle_works_and_exits_0_whatever_its_streams_are) {
  struct Case {
    std::string name;
    std::array<StreamKind, 3> streams;
  };
  const Case cases[] = {
      {"all pipes", {kPipe, kPipe, kPipe}},
      {"stderr a pipe nobody reads", {kPipe, kPipe, kBroken}},
      {"stdout a pipe nobody reads", {kPipe, kBroken, kPipe}},
      {"stderr closed", {kPipe, kPipe, kClosed}},
      {"stdout closed", {kPipe, kClosed, kPipe}},
      {"stdout and stderr closed", {kPipe, kClosed, kClosed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session", "live");
    fs::create_directories(home.perch_dir("main") / "spool.db");
    fs::create_directories(home.home() / "kezery" / "main-psyche");
    home.record(kOldVersion);

    KezRun run = home.hook_idle("session", kNewVersion);
    run.streams = c.streams;
    const KezResult result = run_kez(run);

    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.out, "");
    if (c.streams[2] == kPipe) {
      EXPECT_EQ(result.err, "kez hook-idle: cannot queue the version-change notice: " +
                                home.spool("main").string() + " is a directory: Is a directory\n");
    }
    EXPECT_TRUE(fs::exists(home.home() / "kezery" / "main-psyche" / ".more-done"));
    EXPECT_EQ(read_text(home.sentinel()), recorded(kOldVersion));
    EXPECT_EQ(fs::file_size(home.home() / ".kez.lock"), 0u) << "a report went into the lock file";
    EXPECT_EQ(sorted_names(home.home()),
              (std::vector<std::string>{".kez.lock", "kezery", "last-seen-version.json"}));
  }
}

TEST(streams, hook_idle_without_stdin_records_nothing_new_and_exits_0) {
  KezHome home;
  home.add_perch("main", "session");
  home.record(kOldVersion);
  KezRun run = home.hook_idle("session", kNewVersion);
  run.streams = {kClosed, kClosed, kClosed};

  const KezResult result = run_kez(run);

  EXPECT_EQ(result.exit_code, 0) << result.describe();
  // Without a payload there is no session, so the notice waits for a stop that has one.
  EXPECT_EQ(read_text(home.sentinel()), recorded(kOldVersion));
  EXPECT_EQ(home.total_rows(), 0u);
}

// The host may append anything to the hook's command line; none of it may
// print help on stdout or keep the hook from its work.
TEST(streams, hook_idle_ignores_every_argument) {
  const std::vector<std::string> argument_lists[] = {
      {"-h"},       {"--help"}, {"--version"}, {"--unknown", "value"}, {"version-remind", "bad"},
      {"--", "-h"},
  };
  for (const std::vector<std::string>& arguments : argument_lists) {
    SCOPED_TRACE(arguments.front());
    KezHome home;
    home.add_perch("main", "session");
    home.record(kOldVersion);
    KezRun run = home.hook_idle("session", kNewVersion);
    run.args.insert(run.args.end(), arguments.begin(), arguments.end());

    const KezResult result = run_kez(run);

    EXPECT_TRUE(kept_hook_promises(result));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(home.total_rows(), 1u);
    EXPECT_EQ(read_text(home.sentinel()), recorded(kNewVersion));
  }
}

// Usage errors are reported like every other problem: one line, escaped.
TEST(streams, usage_errors_are_one_escaped_line) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"version-remind"}, "kez: version is required (see kez --help)\n"},
      {{"version-remind", "1.0.0", "two\n\x1b[2J"},
       "kez: The following argument was not expected: two\\x0a\\x1b[2J (see kez --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    KezHome home;
    KezRun run = home.version_remind("1.0.0");
    run.args = c.args;

    const KezResult result = run_kez(run);

    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(streams, help_still_describes_hook_idle) {
  KezRun run;
  run.args = {"--help"};
  const KezResult result = run_kez(run);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_NE(result.out.find("hook-idle"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ignores every argument"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace kez::testing
