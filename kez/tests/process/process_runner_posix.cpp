#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "../platform_support.hpp"
#include "../test_support.hpp"
#include "process_runner.hpp"
#include "sys/unique_fd.hpp"

namespace kez::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec, so no child inherits another child's pipe ends.
  if (make_cloexec_pipe(fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Everything execve needs, built before fork: the child may only make
// async-signal-safe calls.
struct ExecImage {
  ExecImage(const ProcessRun& run, const std::string& program) {
    texts.push_back(program);
    texts.insert(texts.end(), run.args.begin(), run.args.end());
    argc = texts.size();
    for (const auto& [name, value] : run.env) {
      texts.push_back(name + "=" + value);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      (i < argc ? argv : envp).push_back(texts[i].data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (!run.working_directory.empty()) {
      directory = run.working_directory.string();
    }
  }
  /// The folder the child starts in; null: the runner's.
  const char* working_directory() const { return directory ? directory->c_str() : nullptr; }

  std::vector<std::string> texts;
  std::size_t argc = 0;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> directory;
};

}  // namespace

Account nobody() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) {
    throw std::runtime_error("the user database has no user nobody");
  }
  return {.uid = entry->pw_uid, .gid = entry->pw_gid};
}

// A copy in the temp directory, which nobody can always reach, runs the same
// program.
std::string reachable_by_nobody(const std::string& program) {
  static const TempDir dir;
  static std::map<std::string, std::string> copies;
  if (const auto found = copies.find(program); found != copies.end()) {
    return found->second;
  }
  const std::filesystem::path copy = dir.path() / std::to_string(copies.size());
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  std::filesystem::copy_file(program, copy);
  return copies[program] = copy.string();
}

namespace {

// One started child and the runner's ends of its pipes. It owns the process:
// one that is still running when it goes out of scope (a later start threw,
// an assertion ended the test) is killed with its process group and reaped,
// so no test leaves a process behind.
struct Child {
  Child() = default;
  Child(Child&& other) noexcept
      : pid(std::exchange(other.pid, -1)),
        in(std::move(other.in)),
        out(std::move(other.out)),
        err(std::move(other.err)),
        written(other.written),
        reaped(other.reaped),
        started(other.started),
        exited(other.exited),
        deadline(other.deadline),
        kill_at(other.kill_at),
        result(std::move(other.result)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  std::size_t written = 0;
  bool reaped = false;
  Clock::time_point started;
  Clock::time_point exited;
  Clock::time_point deadline;
  std::optional<Clock::time_point> kill_at;
  ProcessResult result;
};

// The child of fork, running as nobody: only async-signal-safe calls.
[[noreturn]] void exec_child(const ExecImage& image, const std::array<int, 3>& sources,
                             Account account) {
  ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_DFL);
  for (int fd = 0; fd < 3; ++fd) {
    const int source = sources[static_cast<std::size_t>(fd)];
    if (source < 0 ? ::close(fd) != 0 : ::dup2(source, fd) < 0) {
      ::_exit(126);
    }
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
    ::_exit(126);
  }
  if (image.working_directory() != nullptr && ::chdir(image.working_directory()) != 0) {
    ::_exit(126);
  }
  ::execve(image.argv[0], image.argv.data(), image.envp.data());
  ::_exit(127);
}

// posix_spawn shares the parent's memory until exec instead of copying its
// page tables, which for a sanitized test process is most of a run's cost.
pid_t spawn_child(const ExecImage& image, const std::array<int, 3>& sources) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    const int source = sources[static_cast<std::size_t>(fd)];
    if (source < 0) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, source, fd);
    }
  }
  if (image.working_directory() != nullptr) {
    posix_spawn_file_actions_addchdir_np(&actions, image.working_directory());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, image.argv[0], &actions, &attributes, image.argv.data(),
                                  image.envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  return pid;
}

// Lowers this process's RLIMIT_NOFILE soft limit while it lives, when a run asks for it.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(std::optional<rlim_t> lowered) {
    if (lowered && ::getrlimit(RLIMIT_NOFILE, &own_) == 0) {
      const rlimit limit{*lowered, own_.rlim_max};
      restore_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
  }
  OpenFilesLimit(const OpenFilesLimit&) = delete;
  OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;
  ~OpenFilesLimit() {
    if (restore_) {
      ::setrlimit(RLIMIT_NOFILE, &own_);
    }
  }

 private:
  rlimit own_{};
  bool restore_ = false;
};

Child start(const ProcessRun& run) {
  const bool drop_privileges = run.unprivileged && ::geteuid() == 0;
  const ExecImage image(run, drop_privileges ? reachable_by_nobody(run.program) : run.program);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // A pipe whose reader is gone before the child starts.
  Pipe broken = make_pipe();
  broken.read_end.reset();
  const std::array<int, 3> child_ends{in.read_end.get(), out.write_end.get(), err.write_end.get()};
  std::array<int, 3> sources{};
  for (std::size_t fd = 0; fd < 3; ++fd) {
    switch (run.streams[fd]) {
      case StreamKind::Pipe:
        sources[fd] = child_ends[fd];
        break;
      case StreamKind::Closed:
        sources[fd] = -1;
        break;
      case StreamKind::BrokenPipe:
        sources[fd] = broken.write_end.get();
        break;
    }
  }
  Child child;
  child.started = Clock::now();
  child.deadline = child.started + run.timeout;
  {
    // The child inherits the limit; the runner keeps it lowered only while it starts one.
    const OpenFilesLimit limit(run.open_files_limit);
    // Dropping privileges needs code between fork and exec.
    if (drop_privileges) {
      // Looked up before the fork: the child may only make async-signal-safe calls.
      const Account account = nobody();
      child.pid = ::fork();
      if (child.pid < 0) {
        throw std::runtime_error("fork failed");
      }
      if (child.pid == 0) {
        exec_child(image, sources, account);
      }
    } else {
      child.pid = spawn_child(image, sources);
    }
  }
  child.result.pid = child.pid;
  child.in = std::move(in.write_end);
  child.out = std::move(out.read_end);
  child.err = std::move(err.read_end);
  set_nonblocking(child.in.get());
  set_nonblocking(child.out.get());
  set_nonblocking(child.err.get());
  if ((run.input.empty() && run.close_input) || run.streams[0] != StreamKind::Pipe) {
    child.in.reset();
  }
  // Nothing comes through a stream the child was not given.
  if (run.streams[1] != StreamKind::Pipe) {
    child.out.reset();
  }
  if (run.streams[2] != StreamKind::Pipe) {
    child.err.reset();
  }
  if (run.kill_after) {
    child.kill_at = child.started + *run.kill_after;
  }
  return child;
}

// Reads what is there; closes fd at end of file.
void drain(UniqueFd& fd, std::string& sink) {
  char buffer[65536];
  while (fd) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
      sink.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

void feed(Child& child, const ProcessRun& run) {
  while (child.in && child.written < run.input.size()) {
    const ssize_t count =
        ::write(child.in.get(), run.input.data() + child.written, run.input.size() - child.written);
    if (count > 0) {
      child.written += static_cast<std::size_t>(count);
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      child.in.reset();  // the child stopped reading; what it got is what it gets
      return;
    }
  }
  if (child.in && run.close_input) {
    child.in.reset();
  }
}

void reap(Child& child, bool wait) {
  int status = 0;
  const pid_t done = ::waitpid(child.pid, &status, wait ? 0 : WNOHANG);
  if (done != child.pid) {
    return;
  }
  child.reaped = true;
  child.exited = Clock::now();
  child.result.duration =
      std::chrono::duration_cast<std::chrono::microseconds>(child.exited - child.started);
  if (WIFEXITED(status)) {
    child.result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    child.result.signal = WTERMSIG(status);
  }
}

bool finished(const Child& child) {
  return child.reaped && !child.out && !child.err;
}

}  // namespace

std::vector<ProcessResult> run_processes(const std::vector<ProcessRun>& runs) {
  // A child that dies before reading stdin must not take the runner with it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Child> children;
  children.reserve(runs.size());
  for (const ProcessRun& run : runs) {
    children.push_back(start(run));
  }

  while (!std::ranges::all_of(children, finished)) {
    const auto now = Clock::now();
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < children.size(); ++i) {
      Child& child = children[i];
      if (child.kill_at && now >= *child.kill_at && !child.reaped) {
        ::kill(child.pid, SIGKILL);
        child.kill_at.reset();
      }
      // Catch up with the child before judging it: a runner held up past a
      // limit must not blame the child for an exit or an end of output that
      // was already waiting to be read.
      feed(child, runs[i]);
      drain(child.out, child.result.out);
      drain(child.err, child.result.err);
      if (!child.reaped) {
        reap(child, false);
      }
      if (now >= child.deadline && !child.reaped) {
        ::kill(-child.pid, SIGKILL);
        child.result.timed_out = true;
      }
      if (child.reaped && (child.out || child.err) && now >= child.exited + runs[i].output_grace) {
        // Whatever still holds the pipes was started by the run and has
        // outlived it; record that, and end it.
        child.result.output_left_open = true;
        ::kill(-child.pid, SIGKILL);
        child.out.reset();
        child.err.reset();
      }
      if (child.in && child.written < runs[i].input.size()) {
        fds.push_back({child.in.get(), POLLOUT, 0});
      }
      for (const UniqueFd* fd : {&child.out, &child.err}) {
        if (*fd) {
          fds.push_back({fd->get(), POLLIN, 0});
        }
      }
    }
    // Short waits, so exits are noticed between polls; shorter still when a
    // kill is due, so kill times keep their sub-millisecond spread.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(2));
    for (const Child& child : children) {
      if (child.kill_at) {
        wait = std::clamp(
            std::chrono::duration_cast<std::chrono::nanoseconds>(*child.kill_at - Clock::now()),
            std::chrono::nanoseconds(0), wait);
      }
    }
    poll_for(fds, wait);
  }
  for (Child& child : children) {
    if (!child.reaped) {
      reap(child, true);
    }
  }
  std::vector<ProcessResult> results;
  for (Child& child : children) {
    results.push_back(std::move(child.result));
  }
  return results;
}

}  // namespace kez::testing
