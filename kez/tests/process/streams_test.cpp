#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// What kez finds as descriptor 0, 1 or 2 when it starts.
enum class Stream {
  File,        // a file of the test's own (stdin: the payload; stdout, stderr: captured)
  Closed,      // no descriptor at all
  BrokenPipe,  // the write end of a pipe whose reader has gone
};

struct SpawnResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs run with each standard stream set up as asked. KezRun's runner always
// gives kez three healthy pipes, so this one spawns it by hand.
SpawnResult spawn_with_streams(const KezRun& run, const TempDir& scratch,
                               const std::array<Stream, 3>& streams) {
  const fs::path files[3] = {scratch.path() / "stdin", scratch.path() / "stdout",
                             scratch.path() / "stderr"};
  write_text(files[0], run.input);
  int broken[2] = {-1, -1};
  EXPECT_EQ(::pipe(broken), 0);
  ::close(broken[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    switch (streams[fd]) {
      case Stream::File:
        posix_spawn_file_actions_addopen(&actions, fd, files[fd].c_str(),
                                         fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Stream::Closed:
        posix_spawn_file_actions_addclose(&actions, fd);
        break;
      case Stream::BrokenPipe:
        posix_spawn_file_actions_adddup2(&actions, broken[1], fd);
        break;
    }
  }
  std::vector<std::string> texts = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      texts.push_back(std::string(name) + "=" + value);
    }
  }
  for (const auto& [name, value] : run.env) {
    texts.push_back(name + "=" + value);
  }
  std::vector<std::string> arg_texts = {run.program};
  arg_texts.insert(arg_texts.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& text : arg_texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  for (std::string& text : texts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, run.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(broken[1]);
  SpawnResult result;
  EXPECT_EQ(spawned, 0);
  if (spawned == 0) {
    EXPECT_EQ(::waitpid(child, &result.status, 0), child);
  }
  for (int fd = 1; fd < 3; ++fd) {
    if (streams[fd] == Stream::File) {
      (fd == 1 ? result.out : result.err) = read_text(files[fd]);
    }
  }
  return result;
}

// A stop that has something to report after opening files of its own: the
// upgrade finds the spool blocked, so kez holds the lock file and the staged
// sentinel when it writes to stderr, and then marks the live companion.
TEST(streams, hook_idle_works_and_exits_0_whatever_its_streams_are) {
  struct Case {
    std::string name;
    std::array<Stream, 3> streams;
  };
  const Case cases[] = {
      {"all files", {Stream::File, Stream::File, Stream::File}},
      {"stderr a pipe nobody reads", {Stream::File, Stream::File, Stream::BrokenPipe}},
      {"stdout a pipe nobody reads", {Stream::File, Stream::BrokenPipe, Stream::File}},
      {"stderr closed", {Stream::File, Stream::File, Stream::Closed}},
      {"stdout closed", {Stream::File, Stream::Closed, Stream::File}},
      {"stdout and stderr closed", {Stream::File, Stream::Closed, Stream::Closed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    TempDir scratch;
    home.add_perch("main", "session", "live");
    fs::create_directories(home.perch_dir("main") / "spool.db");
    fs::create_directories(home.home() / "kezery" / "main-psyche");
    home.record(kOldVersion);

    const SpawnResult result =
        spawn_with_streams(home.hook_idle("session", kNewVersion), scratch, c.streams);

    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.out, "");
    if (c.streams[2] == Stream::File) {
      EXPECT_TRUE(result.err.starts_with("kez hook-idle: cannot queue the version-change notice: "))
          << result.err;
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
  TempDir scratch;
  home.add_perch("main", "session");
  home.record(kOldVersion);

  const SpawnResult result = spawn_with_streams(home.hook_idle("session", kNewVersion), scratch,
                                                {Stream::Closed, Stream::Closed, Stream::Closed});

  ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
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
