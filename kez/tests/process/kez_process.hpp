#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef KEZ_BINARY
#error "KEZ_BINARY must name the kez executable under test"
#endif

namespace kez::testing {

/// Longest a kez run may take before the runner kills it and calls it hung.
inline constexpr std::chrono::seconds kRunTimeout{60};

/// What a run finds as its descriptor 0, 1 or 2.
enum class StreamKind {
  Pipe,        ///< a pipe of the runner's: stdin is fed input, stdout and stderr are captured
  Closed,      ///< no descriptor at all
  BrokenPipe,  ///< the write end of a pipe whose reader has gone
};

/// One start of the real kez executable.
struct KezRun {
  std::vector<std::string> args;           ///< after the program name
  std::map<std::string, std::string> env;  ///< the whole environment, besides PATH and sanitizers
  std::string input;                       ///< written to stdin
  bool close_input = true;                 ///< false: stdin stays open until kez exits
  std::optional<std::chrono::microseconds> kill_after;  ///< SIGKILL this long after the start
  bool unprivileged = false;         ///< run as nobody when the tests run as root (so modes apply)
  std::string program = KEZ_BINARY;  ///< the executable; another only to check the runner
  std::chrono::milliseconds output_grace{5'000};  ///< how long pipes may stay open after exit
  /// Descriptors 0, 1 and 2 as the run finds them.
  std::array<StreamKind, 3> streams{StreamKind::Pipe, StreamKind::Pipe, StreamKind::Pipe};
};

/// How a kez run ended and what it printed.
struct KezResult {
  int exit_code = -1;             ///< set when it exited normally
  int signal = 0;                 ///< set when a signal ended it
  bool timed_out = false;         ///< kRunTimeout passed and it was killed
  bool output_left_open = false;  ///< stdout or stderr still open output_grace after exit
  std::string out;
  std::string err;
  std::chrono::microseconds duration{};

  /// One line for failure messages.
  std::string describe() const;
};

/// Starts every run before feeding any of them; a run still going when the runner leaves, by a
/// throw or an assertion, is killed with its process group and reaped., so they race from the first
/// byte of stdin on; feeds stdin while draining stdout and stderr, and returns the results in
/// order.
std::vector<KezResult> run_kez_together(const std::vector<KezRun>& runs);

/// Runs kez once; see run_kez_together.
KezResult run_kez(const KezRun& run);

/// Success when the run kept what every hook-idle run promises: exit 0, nothing on stdout,
/// no crash, no hang, and no output pipe outliving it.
::testing::AssertionResult kept_hook_promises(const KezResult& result);

/// A copy of program that nobody can run, in a temp directory nobody can always reach (the build
/// tree may be out of its reach: a clone under /root, say); made once per program.
std::string reachable_by_nobody(const std::string& program);

/// As root, hands every file under path to nobody, so that an unprivileged run finds what the
/// test made its own and file modes bind it; does nothing for other users.
void hand_to_unprivileged_user(const std::filesystem::path& path);

}  // namespace kez::testing
