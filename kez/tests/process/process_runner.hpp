#pragma once

// The one runner of child processes for kez's process tests and the suite's
// self-check. A child it started is its own: whatever way the runner is left,
// by a return, a throw or a failed assertion, a child still running is killed
// with its process group and reaped, so no test leaves a process behind. On
// Windows a child and everything it starts live in a job object, which plays
// the process group's part.

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/types.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kez::testing {

/// What a result's signal says of a child the runner killed. Windows ends a process by no signal;
/// there a child the runner terminated (kill_after, timeout) reports this too.
#ifdef _WIN32
inline constexpr int kKillSignal = 9;
#else
inline constexpr int kKillSignal = SIGKILL;
#endif

#ifndef _WIN32
/// The user an unprivileged run takes when the tests run as root. Its ids
/// differ between systems (65534 on Debian, -2 on macOS), so they come from
/// the user database; throws when it has no such user.
struct Account {
  uid_t uid;
  gid_t gid;
};
Account nobody();
#endif

/// What a child finds as its descriptor 0, 1 or 2.
enum class StreamKind {
  Pipe,        ///< a pipe of the runner's: stdin is fed input, stdout and stderr are captured
  Closed,      ///< no descriptor at all
  BrokenPipe,  ///< the write end of a pipe whose reader has gone
};

/// One start of a program.
struct ProcessRun {
  std::string program;                     ///< the executable's path
  std::vector<std::string> args;           ///< after the program name
  std::map<std::string, std::string> env;  ///< the whole environment
  std::string input;                       ///< written to stdin
  bool close_input = true;                 ///< false: stdin stays open until the child exits
  std::optional<std::chrono::microseconds> kill_after;  ///< killed this long after the start
  /// Run as nobody when the tests run as root (so modes apply); Windows has no root to leave.
  bool unprivileged = false;
  std::chrono::milliseconds output_grace{5'000};  ///< how long pipes may stay open after exit
  /// Descriptors 0, 1 and 2 as the child finds them.
  std::array<StreamKind, 3> streams{StreamKind::Pipe, StreamKind::Pipe, StreamKind::Pipe};
  /// Longest the run may take before its process group is killed and it counts as timed out.
  std::chrono::seconds timeout{60};
  std::filesystem::path working_directory;  ///< empty: the runner's own
#ifndef _WIN32
  std::optional<rlim_t> open_files_limit;  ///< the child's RLIMIT_NOFILE soft limit
#endif
};

/// How a run ended and what it printed.
struct ProcessResult {
  pid_t pid = -1;                 ///< the child's (on POSIX also its process group's)
  int exit_code = -1;             ///< set when it exited normally
  int signal = 0;                 ///< set when a signal ended it (or the runner, see kKillSignal)
  bool timed_out = false;         ///< its timeout passed and it was killed
  bool output_left_open = false;  ///< stdout or stderr still open output_grace after exit
  std::string out;
  std::string err;
  std::chrono::microseconds duration{};

  /// One line for failure messages.
  std::string describe() const;
};

/// Starts every run before feeding any of them, so they race from the first byte of stdin on;
/// feeds stdin while draining stdout and stderr, and returns the results in order. A run still
/// going when the runner is left, by a throw or an assertion, is killed with its process group
/// and reaped. Throws std::runtime_error when a child cannot be started.
std::vector<ProcessResult> run_processes(const std::vector<ProcessRun>& runs);

/// Runs one program; see run_processes.
ProcessResult run_process(const ProcessRun& run);

#ifndef _WIN32
/// A copy of program that nobody can run, in a temp directory nobody can always reach (the build
/// tree may be out of its reach: a clone under /root, say); made once per program.
std::string reachable_by_nobody(const std::string& program);
#endif

}  // namespace kez::testing
