// The runner's own promise, on which every process test leans: a run past
// its timeout is ended with everything it started, and said to be.

#include <gtest/gtest.h>

#include "kez_process.hpp"

namespace kez::testing {
namespace {

using namespace std::chrono_literals;

TEST(process_runner, a_run_past_its_timeout_ends_with_all_it_started) {
  KezRun run = shell_leaving_a_child(30, true);
  run.timeout = 1s;

  const KezResult result = run_kez(run);

  EXPECT_TRUE(result.timed_out) << result.describe();
  EXPECT_EQ(result.signal, kKillSignal) << result.describe();
  // The child holding the output went with the run, not after the grace.
  EXPECT_FALSE(result.output_left_open) << result.describe();
}

}  // namespace
}  // namespace kez::testing
