#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "process_runner.hpp"

#ifndef KEZ_BINARY
#error "KEZ_BINARY must name the kez executable under test"
#endif

namespace kez::testing {

/// Longest a kez run may take before the runner kills it and calls it hung.
inline constexpr std::chrono::seconds kRunTimeout{60};

/// One start of the real kez executable (or, to check the runner, of another program). Its
/// environment is the whole one besides PATH and the sanitizers' options, which every run gets.
struct KezRun : ProcessRun {
  KezRun() {
    program = KEZ_BINARY;
    timeout = kRunTimeout;
  }
};

/// How a kez run ended and what it printed.
using KezResult = ProcessResult;

/// Starts every run before feeding any of them, as run_processes does.
std::vector<KezResult> run_kez_together(const std::vector<KezRun>& runs);

/// Runs kez once; see run_kez_together.
KezResult run_kez(const KezRun& run);

/// A run of the system's shell (sh, or cmd on Windows) that starts a child holding the run's
/// output for about `seconds`, then exits at once, or with wait, also runs that long itself.
KezRun shell_leaving_a_child(int seconds, bool wait);

/// Success when the run kept what every hook-idle run promises: exit 0, nothing on stdout,
/// no crash, no hang, and no output pipe outliving it.
::testing::AssertionResult kept_hook_promises(const KezResult& result);

/// As root, hands every file under path to nobody, so that an unprivileged run finds what the
/// test made its own and file modes bind it; does nothing for other users.
void hand_to_unprivileged_user(const std::filesystem::path& path);

}  // namespace kez::testing
