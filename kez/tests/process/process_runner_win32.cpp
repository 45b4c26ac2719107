#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "process_runner.hpp"
#include "sys/win32/wide_text.hpp"

namespace kez::testing {
namespace {

using Clock = std::chrono::steady_clock;
using win32::wide_from_utf8;

// Owns one handle of the system and closes it once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE value) : value_(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.value_, nullptr));
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  void reset(HANDLE value = nullptr) {
    if (value_ != nullptr) {
      ::CloseHandle(value_);
    }
    value_ = value;
  }

 private:
  HANDLE value_ = nullptr;
};

[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error(std::string(what) + " failed: Windows error " +
                           std::to_string(::GetLastError()));
}

struct Pipe {
  Handle read_end;
  Handle write_end;
};

// Neither end is inheritable: a child inherits only what its start names.
Pipe make_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
    fail("CreatePipe");
  }
  return {Handle(read_end), Handle(write_end)};
}

// How CommandLineToArgvW and the C runtime split a command line, undone: the
// child gets back exactly this argument.
std::wstring quoted_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? (2 * backslashes) + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

bool name_less(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The run's whole environment as CreateProcessW takes it: "NAME=value"
// entries sorted by name without regard to case, as Windows keeps them, each
// ended by a NUL, and one more NUL.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : env) {
    entries.emplace_back(wide_from_utf8(name), wide_from_utf8(value));
  }
  std::ranges::stable_sort(entries, name_less,
                           [](const auto& entry) -> const std::wstring& { return entry.first; });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block.append(name).append(L"=").append(value).push_back(L'\0');
  }
  if (entries.empty()) {
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Owns the attribute list that names the only handles a child inherits.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      fail("InitializeProcThreadAttributeList");
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     static_cast<void*>(handles_.data()),
                                     sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
      fail("UpdateProcThreadAttribute");
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialized_) {
      ::DeleteProcThreadAttributeList(list());
    }
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  std::vector<std::byte> storage_;
  bool initialized_ = false;
};

// A thread that reads one of the child's output streams to its end: the
// moment no process holds its write end any more.
class OutputReader {
 public:
  explicit OutputReader(Handle file) : file_(std::move(file)) {
    if (file_) {
      thread_ = std::thread([this] { read_to_end(); });
    } else {
      done_ = true;
    }
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { join(); }

  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  /// What was read; only once join() returned.
  std::string& captured() { return captured_; }

 private:
  void read_to_end() noexcept {
    std::string buffer(65536, '\0');
    while (true) {
      DWORD got = 0;
      // A broken pipe is the end; a write of nothing reads as nothing.
      if (!::ReadFile(file_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
        break;
      }
      captured_.append(buffer.data(), got);
    }
    file_.reset();
    done_ = true;
  }

  Handle file_;
  std::string captured_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// A thread that writes the child's standard input until all of it is taken
// or the child stops reading. The runner's end closes when the input is all
// written, if the run closes its input, and otherwise once the child exits.
class InputWriter {
 public:
  InputWriter(Handle file, std::string_view bytes, bool close_when_written)
      : file_(std::move(file)), pending_(bytes), close_when_written_(close_when_written) {
    if (file_) {
      thread_ = std::thread([this] { write_all(); });
    } else {
      done_ = true;
    }
  }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  ~InputWriter() { close(); }

  /// Closes the child's input, if the writer is no longer writing to it.
  void close_if_done() {
    if (done_) {
      close();
    }
  }
  /// Closes the child's input once the writer is done: it gives up when no process of the run
  /// holds the pipe any more.
  void close() {
    if (thread_.joinable()) {
      thread_.join();
    }
    file_.reset();
  }

 private:
  void write_all() noexcept {
    while (!pending_.empty()) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(pending_.size(), 65536));
      // The child exited or closed its input: what it got is what it gets.
      if (!::WriteFile(file_.get(), pending_.data(), piece, &written, nullptr)) {
        break;
      }
      pending_.remove_prefix(written);
    }
    if (close_when_written_) {
      file_.reset();
    }
    done_ = true;
  }

  Handle file_;
  std::string_view pending_;
  bool close_when_written_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// One started child, the job that holds it and all it starts, and the threads
// that feed and drain it. A child still running when it goes out of scope (a
// later start threw, an assertion ended the test) is ended with its job, so no
// test leaves a process behind.
struct Child {
  Child(Handle job_handle, Handle process_handle, DWORD id, const ProcessRun& run, Pipe& in,
        Pipe& out, Pipe& err)
      : job(std::move(job_handle)),
        process(std::move(process_handle)),
        input(std::move(in.write_end), run.input, run.close_input),
        output(std::move(out.read_end)),
        error(std::move(err.read_end)),
        started(Clock::now()),
        deadline(started + run.timeout) {
    result.pid = static_cast<pid_t>(id);
    if (run.kill_after) {
      kill_at = started + *run.kill_after;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Ending the job closes every write end its processes held, which ends
    // the readers; the members' destructors then join them.
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }

  void kill_all() const { ::TerminateJobObject(job.get(), kKillSignal); }

  bool finished() const { return exited && output.done() && error.done(); }

  Handle job;
  Handle process;
  InputWriter input;
  OutputReader output;
  OutputReader error;
  Clock::time_point started;
  Clock::time_point deadline;
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> exited;
  bool killed = false;
  ProcessResult result;
};

std::unique_ptr<Child> start(const ProcessRun& run) {
  std::wstring command_line = quoted_argument(wide_from_utf8(run.program));
  for (const std::string& argument : run.args) {
    command_line += L" " + quoted_argument(wide_from_utf8(argument));
  }
  std::wstring environment = environment_block(run.env);

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // A pipe whose reader is gone before the child starts.
  Pipe broken = make_pipe();
  broken.read_end.reset();
  const std::array<HANDLE, 3> child_ends{in.read_end.get(), out.write_end.get(),
                                         err.write_end.get()};
  std::array<HANDLE, 3> sources{};
  std::vector<HANDLE> inherited;
  for (std::size_t stream = 0; stream < 3; ++stream) {
    switch (run.streams[stream]) {
      case StreamKind::Pipe:
        sources[stream] = child_ends[stream];
        break;
      case StreamKind::Closed:
        // A child started with no handle there finds none: GetStdHandle
        // answers null, as a closed descriptor does on POSIX.
        sources[stream] = nullptr;
        break;
      case StreamKind::BrokenPipe:
        sources[stream] = broken.write_end.get();
        break;
    }
    if (sources[stream] != nullptr) {
      if (!::SetHandleInformation(sources[stream], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        fail("SetHandleInformation");
      }
      if (std::ranges::find(inherited, sources[stream]) == inherited.end()) {
        inherited.push_back(sources[stream]);
      }
    }
  }

  // The job ends everything of the run once its last handle closes, even
  // when the tests themselves die.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                         sizeof(limits))) {
    fail("CreateJobObjectW");
  }

  // The child inherits the handles its streams name and nothing else. It
  // starts suspended, so that it is in the job before it can start anything.
  std::optional<InheritedHandles> handle_list;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = sources[0];
  startup.StartupInfo.hStdOutput = sources[1];
  startup.StartupInfo.hStdError = sources[2];
  DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    handle_list.emplace(inherited);
    startup.lpAttributeList = handle_list->list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const std::wstring directory = run.working_directory.empty()
                                     ? std::wstring()
                                     : std::filesystem::absolute(run.working_directory).wstring();
  const std::wstring program = wide_from_utf8(run.program);
  PROCESS_INFORMATION started{};
  const auto create = [&] {
    return ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                            inherited.empty() ? FALSE : TRUE, flags, environment.data(),
                            directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                            &started) != 0;
  };
  // wine 8 now and then answers a start with an internal error, seen right
  // after a run fed 64 MiB; a start that fails so is tried again, and said.
  bool created = create();
  for (int retry = 0; !created && ::GetLastError() == ERROR_INTERNAL_ERROR && retry < 3; ++retry) {
    std::fprintf(stderr, "process runner: starting %s failed with an internal error; again\n",
                 run.program.c_str());
    ::Sleep(100);
    created = create();
  }
  if (!created) {
    fail("CreateProcessW of " + run.program);
  }
  Handle process(started.hProcess);
  const Handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    ::TerminateProcess(process.get(), 1);
    fail("AssignProcessToJobObject");
  }
  // The runner's copies of the child's ends go, so that each stream ends
  // when the run's processes have let go of it.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  broken.write_end.reset();
  const bool feeds_input = run.streams[0] == StreamKind::Pipe;
  if (!feeds_input || (run.input.empty() && run.close_input)) {
    in.write_end.reset();
  }
  // Nothing comes through a stream the child was not given.
  if (run.streams[1] != StreamKind::Pipe) {
    out.read_end.reset();
  }
  if (run.streams[2] != StreamKind::Pipe) {
    err.read_end.reset();
  }
  auto child = std::make_unique<Child>(std::move(job), std::move(process), started.dwProcessId, run,
                                       in, out, err);
  ::ResumeThread(thread.get());
  return child;
}

// Notes the child's exit, if it has exited.
void reap(Child& child) {
  if (child.exited || ::WaitForSingleObject(child.process.get(), 0) != WAIT_OBJECT_0) {
    return;
  }
  child.exited = Clock::now();
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  child.result.duration =
      std::chrono::duration_cast<std::chrono::microseconds>(*child.exited - child.started);
  if (child.killed) {
    child.result.signal = kKillSignal;
  } else {
    child.result.exit_code = static_cast<int>(code);
  }
}

}  // namespace

std::vector<ProcessResult> run_processes(const std::vector<ProcessRun>& runs) {
  std::vector<std::unique_ptr<Child>> children;
  children.reserve(runs.size());
  for (const ProcessRun& run : runs) {
    children.push_back(start(run));
  }

  while (!std::ranges::all_of(children, [](const auto& child) { return child->finished(); })) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < children.size(); ++i) {
      Child& child = *children[i];
      // Catch up with the child before judging it, as on POSIX.
      reap(child);
      // TerminateProcess fails for a process that has already exited, so
      // only a child it ended counts as killed.
      if (child.kill_at && now >= *child.kill_at && !child.exited) {
        child.killed = ::TerminateProcess(child.process.get(), kKillSignal) != 0 || child.killed;
        child.kill_at.reset();
      }
      if (now >= child.deadline && !child.exited && !child.result.timed_out) {
        child.killed = ::TerminateProcess(child.process.get(), kKillSignal) != 0 || child.killed;
        child.result.timed_out = true;
        child.kill_all();
      }
      if (child.exited && !(child.output.done() && child.error.done()) &&
          now >= *child.exited + runs[i].output_grace) {
        // Whatever still holds the pipes was started by the run and has
        // outlived it; record that, and end it.
        child.result.output_left_open = true;
        child.kill_all();
        child.output.join();
        child.error.join();
      }
      if (child.exited) {
        child.input.close_if_done();
      }
    }
    // Short waits, so exits are noticed between looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<ProcessResult> results;
  for (auto& child : children) {
    // What of the run still holds its input ends here, as it would once the
    // tests ended; its result is already taken.
    child->kill_all();
    child->input.close();
    child->output.join();
    child->error.join();
    child->result.out = std::move(child->output.captured());
    child->result.err = std::move(child->error.captured());
    results.push_back(std::move(child->result));
  }
  return results;
}

}  // namespace kez::testing
