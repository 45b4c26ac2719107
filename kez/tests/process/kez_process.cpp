/*
 * Completes the description of a kez run with the few variables it needs from outside, then hands
 * it to the general process runner. A single run goes through the same path as a batch of one. The
 * remaining helpers serve the tests around such a run: a shell whose child outlives it, a check of
 * the result, and a change of file ownership for unprivileged runs.
 */
#include "kez_process.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kez::testing {

std::vector<KezResult> run_kez_together(const std::vector<KezRun>& runs) {
  std::vector<ProcessRun> started;
  started.reserve(runs.size());
  for (const KezRun& run : runs) {
    // Copies the ProcessRun part, so the variables added below never reach the caller's run.
    ProcessRun& with_base = started.emplace_back(run);
    // A fixed PATH, and the sanitizers' options the tests were started with.
#ifdef _WIN32
    // On Windows the runner's own PATH, and where the system lives, which
    // Windows' own libraries expect to find.
    for (const char* name : {"SystemRoot", "PATH"}) {
      if (const char* value = std::getenv(name)) {
        // try_emplace lets a value the run set itself win.
        with_base.env.try_emplace(name, value);
      }
    }
#else
    // Unlike the sanitizers' options below, this replaces a PATH the run brought along.
    with_base.env.insert_or_assign("PATH", "/usr/bin:/bin");
#endif
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        with_base.env.try_emplace(name, value);
      }
    }
  }
  return run_processes(started);
}

KezResult run_kez(const KezRun& run) {
  return run_kez_together({run}).front();
}

KezRun shell_leaving_a_child(int seconds, bool wait) {
  KezRun run;
#ifdef _WIN32
  // ping waits a second between its echoes.
  const char* system_root = std::getenv("SystemRoot");
  run.program =
      std::string(system_root != nullptr ? system_root : "C:\\Windows") + "\\system32\\cmd.exe";
  // The first echo goes out at once, so 3 seconds take 4 echoes.
  const std::string ping = "ping -n " + std::to_string(seconds + 1) + " 127.0.0.1";
  run.args = {"/c", "start /b " + ping + " & " + (wait ? ping : "exit 0")};
#else
  const std::string sleep = "sleep " + std::to_string(seconds);
  run.program = "/bin/sh";
  // With 3 and no wait this is "sleep 3 & exit 0": the shell is gone while sleep still holds its
  // stdout and stderr.
  run.args = {"-c", sleep + " & " + (wait ? sleep : "exit 0")};
#endif
  return run;
}

::testing::AssertionResult kept_hook_promises(const KezResult& result) {
  if (result.exit_code == 0 && result.signal == 0 && !result.timed_out && result.out.empty() &&
      !result.output_left_open) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << result.describe() << "; stdout: " << result.out.substr(0, 200);
}

void hand_to_unprivileged_user([[maybe_unused]] const std::filesystem::path& path) {
#ifndef _WIN32
  if (::geteuid() != 0) {
    return;
  }
  const Account account = nobody();
  ::lchown(path.c_str(), account.uid, account.gid);
  // The link itself is judged, not its target, so a link to a directory is not walked.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      ::lchown(entry.path().c_str(), account.uid, account.gid);
    }
  }
#endif
}

}  // namespace kez::testing
