// fault_kez: a stand-in for kez, for the suite's self-check only.
//
// The check copies this program under the name `kez` next to a copy of the
// suite. It reads its standard input fully, runs the real kez (path compiled
// in) with the same arguments, environment and input bytes, lets it write
// straight to the inherited stdout and stderr, and breaks the one thing that
// the fault SUITE_CHECK_FAULT names (faults.cpp) does, before or after that
// run. Without a fault it behaves exactly like kez; a name that is not in the
// table ends it before kez runs.

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "faults.hpp"
#include "stand_in.hpp"
#include "suite_check_protocol.hpp"

#ifndef REAL_KEZ_PATH
#error "REAL_KEZ_PATH must name the real kez executable"
#endif

namespace {

using namespace suite_check;

/// Runs the real kez with this process's arguments and environment and
/// `input` on its standard input; returns its wait status.
int run_real_kez(char** argv, const std::string& input) {
  // An anonymous file holds the input: any size, and nothing on the disk.
  const int input_fd = ::memfd_create("kez-stdin", MFD_CLOEXEC);
  if (input_fd < 0)
    die(std::string("memfd_create: ") + std::strerror(errno));
  write_all(input_fd, input);
  ::lseek(input_fd, 0, SEEK_SET);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, REAL_KEZ_PATH, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input_fd);
  if (error != 0)
    die(std::string("cannot start " REAL_KEZ_PATH ": ") + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      die(std::string("waitpid: ") + std::strerror(errno));
  }
  return status;
}

/// Ends this process the way the real kez ended.
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

/// The fault SUITE_CHECK_FAULT names, or null when it is unset or empty;
/// dies on a name the table does not know.
const Fault* chosen_fault() {
  const std::string name = env(kFaultVariable).value_or("");
  if (name.empty())
    return nullptr;
  const Fault* fault = find_fault(name);
  if (fault == nullptr)
    die("unknown " + std::string(kFaultVariable) + " " + name);
  return fault;
}

bool breaks(const Fault* fault, const std::string& command) {
  if (fault == nullptr)
    return false;
  switch (fault->command) {
    case Command::Any:
      return true;
    case Command::HookIdle:
      return command == "hook-idle";
    case Command::VersionRemind:
      return command == "version-remind";
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Fault* chosen = chosen_fault();
  StandInRun run = StandInRun::observe(argc, argv);
  const Fault* fault = breaks(chosen, run.command) ? chosen : nullptr;

  if (fault != nullptr && fault->before != nullptr)
    fault->before(run);
  if (run.exit_code)
    return *run.exit_code;
  run.observe_after(run_real_kez(argv, run.input));
  if (fault != nullptr && fault->after != nullptr)
    fault->after(run);
  if (run.exit_code)
    return *run.exit_code;
  exit_like(run.status);
}
