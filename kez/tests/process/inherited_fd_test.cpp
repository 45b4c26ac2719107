#include <gtest/gtest.h>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

using namespace std::chrono_literals;

// A host waits for the hook's stdout and stderr to close, not for its exit;
// anything kez left holding them would stall the host.
TEST(inherited_fds, no_output_pipe_outlives_the_run) {
  struct Case {
    std::string name;
    KezRun (*make)(const KezHome&);
    bool left_open;
  };
  const Case cases[] = {
      {"hook-idle queuing a notice",
       [](const KezHome& h) { return h.hook_idle("session", kNewVersion); }, false},
      {"hook-idle marking a live companion",
       [](const KezHome& h) { return h.hook_idle("session", kOldVersion); }, false},
      {"version-remind", [](const KezHome& h) { return h.version_remind("2.0.0"); }, false},
      // Proves the check can fail: a program whose child keeps the pipes.
      {"a shell leaving a child behind",
       [](const KezHome&) { return shell_leaving_a_child(30, false); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session", "live");
    std::filesystem::create_directories(home.home() / "kezery" / "main-psyche");
    home.record(kOldVersion);
    KezRun run = c.make(home);
    run.output_grace = 500ms;

    const KezResult result = run_kez(run);

    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.output_left_open, c.left_open) << result.describe();
  }
}

}  // namespace
}  // namespace kez::testing
