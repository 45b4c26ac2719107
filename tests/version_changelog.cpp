// Integration suite for the version-change notice of `kez`.
//
// Every scenario builds a throw-away home, runs the `kez` executable that was
// built next to this suite, and judges its exit status, its output, the
// sentinel it leaves and the rows it queued in a perch's spool. A scenario
// passes by returning and fails by throwing a ScenarioFailure whose message
// names the broken expectation; GoogleTest reports it at the scenario's
// declaration.
//
// The file reads top to bottom: messages, registry, lock and environment,
// fixture home, running kez, spool probes, then the scenarios.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The bound on one kez run. It is a build setting, not an option of the suite,
// so that the suite's own checks can build a copy with a short bound.
#ifndef VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS
#define VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS 60
#endif

// Where macOS differs from Linux: no pipe2, no /proc, environ undeclared.
#ifdef __APPLE__
#include <mach-o/dyld.h>

extern char** environ;

/// pipe2 with O_CLOEXEC only. The suite starts kez from one thread at a time,
/// so no child can inherit the ends between the two steps.
static int pipe2(int ends[2], int flags) {
  if (flags != O_CLOEXEC || ::pipe(ends) != 0)
    return -1;
  if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0)
    return 0;
  ::close(ends[0]);
  ::close(ends[1]);
  return -1;
}

/// The path this program was started from, links resolved.
static std::filesystem::path own_executable_path(std::error_code& error) {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  path.resize(std::char_traits<char>::length(path.c_str()));
  return std::filesystem::canonical(path, error);
}
#else
static std::filesystem::path own_executable_path(std::error_code& error) {
  return std::filesystem::read_symlink("/proc/self/exe", error);
}
#endif

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Failures and the texts they quote
// ---------------------------------------------------------------------------

/// A failed check: the message is what the scenario reports, `where` is the
/// check that failed.
class ScenarioFailure : public std::runtime_error {
 public:
  ScenarioFailure(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

using Where = std::source_location;

/// Aborts the running scenario with `message`, naming `where` as the check.
[[noreturn]] void fail(const std::string& message, Where where = Where::current()) {
  throw ScenarioFailure(message, where);
}

std::string os_error(int error) {
  return std::generic_category().message(error);
}

/// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(text), 0xFFFD);
  return text;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  const auto* it = text.begin();
  while (it != text.end()) {
    const auto start = static_cast<std::size_t>(it - text.begin());
    const auto c = static_cast<char32_t>(utf8::next(it, text.end()));
    if (!is_unicode_white_space(c)) {
      begin = std::min(begin, start);
      end = static_cast<std::size_t>(it - text.begin());
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

/// True when `text` holds nothing but white space.
bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Format characters that print as nothing (soft hyphen, zero-width spaces
// and joiners, word joiner and invisible operators, byte order mark) or that
// only reorder what follows (bidi embeddings, overrides and isolates). Two
// texts that differ only in them look equal on a terminal.
bool is_invisible_format(char32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

/// `text` with backslashes, control and invisible format characters escaped;
/// with `quoting`, also double quotes.
std::string escape_text(std::string_view text, bool quoting) {
  const std::string valid = decode_lossy(text);
  std::string escaped;
  auto it = valid.begin();
  while (it != valid.end()) {
    const auto start = it;
    const auto c = static_cast<char32_t>(utf8::next(it, valid.end()));
    switch (c) {
      case U'"':
        escaped += quoting ? "\\\"" : "\"";
        break;
      case U'\\':
        escaped += "\\\\";
        break;
      case U'\n':
        escaped += "\\n";
        break;
      case U'\t':
        escaped += "\\t";
        break;
      case U'\r':
        escaped += "\\r";
        break;
      case U'\0':
        escaped += "\\0";
        break;
      default:
        if (is_control(c) || is_invisible_format(c)) {
          escaped += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          escaped.append(start, it);
        }
    }
  }
  return escaped;
}

/// The diagnostic form of a text: in double quotes, with quotes, backslashes,
/// control and invisible format characters escaped, so that white space and
/// invisible bytes show in a failure message.
std::string debug_form(std::string_view text) {
  return "\"" + escape_text(text, true) + "\"";
}

std::string debug_form(std::int64_t value) {
  return std::to_string(value);
}
std::string debug_form(int value) {
  return std::to_string(value);
}

/// How a child ended: with an exit code, or killed by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
};

/// The one rendering of an exit status, used in every message.
std::string debug_form(const ExitStatus& status) {
  if (status.code)
    return fmt::format("ExitStatus(code: {})", *status.code);
  if (status.signal)
    return fmt::format("ExitStatus(signal: {})", *status.signal);
  return "ExitStatus(unknown)";
}

/// Fails with the equality report unless `left == right`.
template <typename Value>
void require_eq(const Value& left, const Value& right, std::string_view message = {},
                Where where = Where::current()) {
  if (left == right)
    return;
  std::string report = "assertion `left == right` failed";
  if (!message.empty())
    report += fmt::format(": {}", message);
  report += fmt::format("\n  left: {}\n right: {}", debug_form(left), debug_form(right));
  fail(report, where);
}

/// Fails with "assertion failed: " and the condition as written.
void require_condition(bool holds, std::string_view condition, Where where = Where::current()) {
  if (!holds)
    fail(fmt::format("assertion failed: {}", condition), where);
}

#define REQUIRE(condition) require_condition((condition), #condition)

/// The value of `value`; a scenario that has no message of its own for a
/// missing value fails with this generic one.
template <typename Value>
Value expect_value(std::optional<Value> value, std::string_view what,
                   Where where = Where::current()) {
  if (!value)
    fail(fmt::format("expected {}, found nothing", what), where);
  return std::move(*value);
}

// ---------------------------------------------------------------------------
// What a failed scenario shows besides its message
// ---------------------------------------------------------------------------

/// One kez run, kept for the failure context of its scenario.
struct RunRecord {
  std::string label;
  std::vector<std::string> command_line;
  // "NAME=value" in diagnostic form, or "NAME removed", in the command's order.
  std::vector<std::string> env_changes;
  std::optional<std::string> standard_input;
  std::string ending = "did not finish";
  std::string stderr_bytes;
};

/// Everything the failure context of one scenario is drawn from. Filled while
/// the scenario runs; shown only when it fails.
struct ScenarioRecord {
  std::deque<RunRecord> runs;       // a deque: a run's record is filled in after it is added
  std::optional<std::string> home;  // the fixture home as the failure left it
  std::vector<std::string> missing_pieces;
};

// The record of the scenario running on this thread, if any.
thread_local ScenarioRecord* current_record = nullptr;

/// Makes `record` the current one for as long as this lives.
class RecordScope {
 public:
  explicit RecordScope(ScenarioRecord& record)
      : previous_(std::exchange(current_record, &record)) {}
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;
  ~RecordScope() { current_record = previous_; }

 private:
  ScenarioRecord* previous_;
};

/// Records the expected pieces a block lacked, for a message that quotes only the block.
void note_missing_pieces(std::vector<std::string> pieces) {
  if (current_record != nullptr)
    current_record->missing_pieces = std::move(pieces);
}

/// The fixture home at `path` as text: its files, the sentinel and the
/// version-change rows of every spool. Never fails.
std::string describe_home(const fs::path& path) noexcept;

// ---------------------------------------------------------------------------
// Stopping on SIGINT and SIGTERM
// ---------------------------------------------------------------------------

// A stop signal is taken by a thread of its own. Between scenarios the suite
// ends at once; during one, the scenario unwinds first (killing kez's process
// group and deleting the fixture home) and the suite then ends by the same
// signal, so the caller sees the usual status.

/// Thrown inside a scenario when a stop signal arrived. Not a std::exception,
/// so that no check mistakes it for a failure.
struct SuiteInterrupted {
  int signal;
};

struct InterruptState {
  std::mutex mutex;
  bool scenario_running = false;  // guarded by mutex
  std::atomic<int> pending{0};
  // Becomes readable once a signal is pending; a kez run's poll watches it.
  int wake_read = -1;
  int wake_write = -1;
};

InterruptState INTERRUPT;

/// Ends the process by `signal` with its default action, as if never caught.
[[noreturn]] void end_by_signal(int signal) {
  std::fflush(stdout);
  std::cerr.flush();
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action of both signals ends the process
}

/// Aborts the running scenario when a stop signal is pending.
void throw_if_interrupted() {
  if (const int signal = INTERRUPT.pending.load(); signal != 0)
    throw SuiteInterrupted{signal};
}

void watch_stop_signals(sigset_t signals) {
  while (true) {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0)
      continue;
    const std::lock_guard lock(INTERRUPT.mutex);
    // A second signal does not wait for the scenario to unwind.
    if (!INTERRUPT.scenario_running || INTERRUPT.pending.load() != 0)
      end_by_signal(signal);
    INTERRUPT.pending = signal;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(INTERRUPT.wake_write, &byte, 1);
  }
}

/// Takes SIGINT and SIGTERM away from every thread to come and hands them to
/// a watcher thread. A signal the suite was started with ignored stays ignored.
/// (Unused where the frame's unit checks bring their own entry point.)
[[maybe_unused]] void install_stop_signal_watcher() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&signals, signal);
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    return;  // without a wake-up pipe the signals keep their default action
  INTERRUPT.wake_read = ends[0];
  INTERRUPT.wake_write = ends[1];
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watch_stop_signals, signals).detach();
}

/// Marks a scenario as running, or ends the suite when a signal came first.
void begin_interruptible_scenario() {
  const std::lock_guard lock(INTERRUPT.mutex);
  if (const int signal = INTERRUPT.pending.load(); signal != 0)
    end_by_signal(signal);
  INTERRUPT.scenario_running = true;
}

/// Marks the scenario as over, and ends the suite when a signal came meanwhile.
void end_interruptible_scenario() {
  const std::lock_guard lock(INTERRUPT.mutex);
  INTERRUPT.scenario_running = false;
  if (const int signal = INTERRUPT.pending.load(); signal != 0)
    end_by_signal(signal);
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

/// One scenario, as its declaration records it.
struct ScenarioDescriptor {
  const char* name;
  void (*run)();
  const char* file;
  int line;
};

/// Pass, or fail with the scenario's message.
struct ScenarioOutcome {
  bool passed;
  std::string message;
  std::optional<std::source_location> where;  // the failed check, when one failed
};

/// Every declared scenario, in declaration order.
std::vector<ScenarioDescriptor>& scenario_registry() {
  static std::vector<ScenarioDescriptor> registry;
  return registry;
}

struct ScenarioRegistration {
  explicit ScenarioRegistration(ScenarioDescriptor descriptor) {
    scenario_registry().push_back(descriptor);
  }
};

// Declares a scenario once: its name, function, file and line go to the registry.
#define SCENARIO(name)                                                                  \
  void name();                                                                          \
  const ScenarioRegistration name##_registration{{#name, &(name), __FILE__, __LINE__}}; \
  void name()

/// Runs one scenario and turns its return or its abort into a verdict.
ScenarioOutcome run_scenario(const ScenarioDescriptor& scenario) {
  try {
    scenario.run();
    return {true, {}, {}};
  } catch (const ScenarioFailure& failure) {
    return {false, failure.what(), failure.where()};
  } catch (const std::exception& failure) {
    return {false, failure.what(), {}};
  } catch (const SuiteInterrupted&) {
    return {false, "interrupted", {}};  // never reported: the suite ends by the signal
  } catch (...) {
    return {false, "scenario aborted with an unknown exception", {}};
  }
}

/// Writes the failure context of a failed scenario to stderr.
void print_failure_context(const ScenarioDescriptor& scenario, const ScenarioOutcome& outcome,
                           const ScenarioRecord& record);

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(ScenarioDescriptor scenario) : scenario_(scenario) {}

  void TestBody() override {
    ScenarioRecord record;
    begin_interruptible_scenario();
    const ScenarioOutcome outcome = [&] {
      const RecordScope scope(record);
      return run_scenario(scenario_);
    }();
    end_interruptible_scenario();
    if (!outcome.passed) {
      ADD_FAILURE_AT(scenario_.file, scenario_.line) << outcome.message;
      print_failure_context(scenario_, outcome, record);
    }
  }

 private:
  ScenarioDescriptor scenario_;
};

// ---------------------------------------------------------------------------
// Suite lock and process environment
// ---------------------------------------------------------------------------

/// The suite's only lock. It serialises every change to the process
/// environment, every write into a fixture home and every kez child.
struct SuiteLock {
  std::mutex mutex;
  // Set when a scenario released the lock by failing. It changes nothing: the
  // next scenario takes the lock as usual.
  std::atomic<bool> abandoned{false};
};

SuiteLock ENV_LOCK;

/// Holds ENV_LOCK for one scenario (or one case of it).
class EnvLockHolder {
 public:
  EnvLockHolder() : lock_(ENV_LOCK.mutex) {}
  EnvLockHolder(const EnvLockHolder&) = delete;
  EnvLockHolder& operator=(const EnvLockHolder&) = delete;
  ~EnvLockHolder() {
    if (std::uncaught_exceptions() > exceptions_at_start_)
      ENV_LOCK.abandoned = true;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_start_ = std::uncaught_exceptions();
};

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

/// Sets or removes `name`; fails with the system's error when it refuses.
void change_env(const char* name, const std::optional<std::string>& value) {
  const bool has_nul = value && value->find('\0') != std::string::npos;
  int result = -1;
  if (has_nul)
    errno = EINVAL;
  else if (value)
    result = ::setenv(name, value->c_str(), 1);
  else
    result = ::unsetenv(name);
  if (result != 0) {
    fail(fmt::format("cannot set {} to {}: {}", name, value ? debug_form(*value) : "nothing",
                     os_error(errno)));
  }
}

/// Sets QMB_HOME, CLAUDE_PLUGIN_ROOT and QMB_OVERRIDE_PKG_VERSION in the
/// suite's own environment for one scenario and puts them back afterwards,
/// removing those that were unset.
class EnvGuard {
 public:
  EnvGuard(const fs::path& home, const fs::path& plugin_root,
           std::optional<std::string_view> override_version)
      : previous_home_(read_env("QMB_HOME")),
        previous_plugin_root_(read_env("CLAUDE_PLUGIN_ROOT")),
        previous_override_(read_env("QMB_OVERRIDE_PKG_VERSION")) {
    try {
      change_env("QMB_HOME", home.string());
      change_env("CLAUDE_PLUGIN_ROOT", plugin_root.string());
      change_env("QMB_OVERRIDE_PKG_VERSION",
                 override_version ? std::optional<std::string>(*override_version) : std::nullopt);
    } catch (...) {
      restore();
      throw;
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() { restore(); }

 private:
  // Saved values came from the environment, so putting them back cannot be
  // refused; errors are ignored because this also runs while unwinding.
  void restore() noexcept {
    restore_one("QMB_HOME", previous_home_);
    restore_one("CLAUDE_PLUGIN_ROOT", previous_plugin_root_);
    restore_one("QMB_OVERRIDE_PKG_VERSION", previous_override_);
  }
  static void restore_one(const char* name, const std::optional<std::string>& value) noexcept {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> previous_home_;
  std::optional<std::string> previous_plugin_root_;
  std::optional<std::string> previous_override_;
};

// ---------------------------------------------------------------------------
// Fixture home and fixture files
// ---------------------------------------------------------------------------

/// Owns one file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// kez may leave directories without write or search permission; deleting
// their contents needs both, so they are granted before removal.
void make_removable(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return;
  ::chmod(path.c_str(), S_IRWXU);
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    make_removable(it->path());
  }
}

/// The system's temporary directory and the variable that chose it, looked
/// up as the standard library does; fails naming the directory when it is
/// missing or not a directory.
fs::path temporary_directory() {
  std::string_view source = "the default";
  fs::path directory = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      source = name;
      directory = value;
      break;
    }
  }
  struct stat info {};
  const int error = ::stat(directory.c_str(), &info) != 0 ? errno
                    : S_ISDIR(info.st_mode)               ? 0
                                                          : ENOTDIR;
  if (error != 0) {
    fail(fmt::format("cannot use the temporary directory {} (from {}): {}", directory.string(),
                     source, os_error(error)));
  }
  return directory;
}

/// A new, empty, uniquely named directory in the system's temporary
/// directory, deleted with everything in it when its owner ends. Ended by a
/// failure, it first leaves its description in the scenario's record.
class FixtureHome {
 public:
  FixtureHome() {
    const fs::path temporary = temporary_directory();
    std::string name = (temporary / "version_changelog-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      fail(fmt::format("cannot create a fixture home in {}: {}", temporary.string(),
                       os_error(errno)));
    }
    path_ = name;
  }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;
  ~FixtureHome() {
    const bool failing = std::uncaught_exceptions() > exceptions_at_start_;
    if (failing && current_record != nullptr && INTERRUPT.pending.load() == 0)
      current_record->home = describe_home(path_);
    make_removable(path_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int exceptions_at_start_ = std::uncaught_exceptions();
};

constexpr std::string_view SENTINEL_FILE = "last-seen-version.json";

constexpr std::string_view MULTI_STEP_CHANGELOG =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "\n"
    "- Multi-step test entry for 1.10.10.\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n"
    "\n"
    "## [1.10.8] - 2026-05-14\n"
    "\n"
    "- Entry for 1.10.8.\n"
    "\n"
    "## [1.10.7] - 2026-05-13\n"
    "\n"
    "- Entry for 1.10.7.\n"
    "\n"
    "## [1.10.6] - 2026-05-12\n"
    "\n"
    "- Entry for 1.10.6.\n"
    "\n"
    "## [1.10.5] - 2026-05-11\n"
    "\n"
    "- Entry for 1.10.5.\n";
static_assert(MULTI_STEP_CHANGELOG.size() == 312);

constexpr std::string_view SINGLE_ENTRY_CHANGELOG =
    "# Changelog\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n";
static_assert(SINGLE_ENTRY_CHANGELOG.size() == 59);

/// Creates or replaces `path` with exactly `content`; fails with the
/// system's error.
void write_bytes(const fs::path& path, std::string_view content) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.is_open())
    fail(fmt::format("cannot write {}: {}", path.string(), os_error(errno)));
  while (!content.empty()) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      fail(fmt::format("cannot write {}: {}", path.string(), os_error(errno)));
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open())
    return std::nullopt;
  std::string content;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      return content;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

/// The file as UTF-8 text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> content = read_bytes(path);
  if (!content || !utf8::is_valid(content->begin(), content->end()))
    return std::nullopt;
  return content;
}

void create_directory_tree(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error)
    fail(fmt::format("cannot create directory {}: {}", path.string(), error.message()));
}

/// The sentinel's text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_sentinel(const fs::path& home) {
  return read_text(home / SENTINEL_FILE);
}

/// Writes the sentinel as a text template: the version goes in unescaped,
/// exactly as given, with no trailing newline.
void write_sentinel(const fs::path& home, std::string_view version) {
  write_bytes(home / SENTINEL_FILE, fmt::format(R"({{"version":"{}"}})", version));
}

/// Writes `text` as the sentinel, byte for byte.
void write_raw_sentinel(const fs::path& home, std::string_view text) {
  write_bytes(home / SENTINEL_FILE, text);
}

/// Writes MULTI_STEP_CHANGELOG as the plugin's CHANGELOG.md.
void write_changelog(const fs::path& home) {
  write_bytes(home / "CHANGELOG.md", MULTI_STEP_CHANGELOG);
}

/// The members of info.json that differ between kinds of perch.
struct PerchRole {
  std::string_view mode;
  std::string_view session_id;
  std::string_view state;
};

constexpr PerchRole LISTENER_PERCH{"listen", "test-session", "listener"};
constexpr PerchRole LIVE_PERCH{"live", "test-session-live", "live"};
constexpr PerchRole PSYCHE_PERCH{"psyche", "test-session-psyche", "psyche"};

std::string psyche_perch_id(std::string_view id) {
  return std::string(id) + "-psyche";
}

void write_perch_as(const fs::path& home, std::string_view id, const PerchRole& role) {
  const fs::path directory = home / "kezery" / id;
  create_directory_tree(directory);
  write_bytes(directory / "ready", "");
  nlohmann::ordered_json info;
  info["kez_id"] = std::string(id);
  info["started"] = "2026-05-17 00:00:00 PDT";
  // Both ids are the suite's own on purpose: the perch must look alive to kez.
  info["pid"] = static_cast<std::uint64_t>(::getpid());
  info["parent_pid"] = static_cast<std::uint64_t>(::getpid());
  info["mode"] = role.mode;
  info["session_id"] = role.session_id;
  info["state"] = role.state;
  info["project_history"] = nlohmann::ordered_json::array();
  write_bytes(directory / "info.json", info.dump());
}

/// Creates the listening perch `id` of session "test-session".
void write_perch(const fs::path& home, std::string_view id) {
  write_perch_as(home, id, LISTENER_PERCH);
}

/// Creates the live perch `id` and, after it, its psyche companion.
void write_live_and_psyche_perches(const fs::path& home, std::string_view id) {
  write_perch_as(home, id, LIVE_PERCH);
  write_perch_as(home, psyche_perch_id(id), PSYCHE_PERCH);
}

/// The Stop-hook fixture most scenarios share, written in this order: the
/// listening perch `perch_id`, the six-entry changelog, and the sentinel for
/// `sentinel_version`.
void write_mismatch_fixture(const fs::path& home, std::string_view perch_id,
                            std::string_view sentinel_version) {
  write_perch(home, perch_id);
  write_changelog(home);
  write_sentinel(home, sentinel_version);
}

/// What every scenario holds for its run. Members are built lock, home,
/// guard and so released guard, home, lock, on return and on abort alike.
class ScenarioFrame {
 public:
  explicit ScenarioFrame(std::optional<std::string_view> override_version)
      : guard_(home_.path(), home_.path(), override_version) {}

  const fs::path& home() const { return home_.path(); }

 private:
  EnvLockHolder lock_;
  FixtureHome home_;
  EnvGuard guard_;
};

// ---------------------------------------------------------------------------
// Running kez
// ---------------------------------------------------------------------------

/// One change to the child's environment: set to a value, or remove.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

/// The description of one kez run.
class KezCommand {
 public:
  explicit KezCommand(fs::path program) : program_(std::move(program)) {}

  KezCommand& arg(std::string_view argument) {
    arguments_.emplace_back(argument);
    return *this;
  }
  KezCommand& env(std::string_view name, std::string_view value) {
    return change(name, std::string(value));
  }
  KezCommand& env_path(std::string_view name, const fs::path& value) {
    return change(name, value.string());
  }
  KezCommand& env_remove(std::string_view name) { return change(name, std::nullopt); }
  KezCommand& standard_input(std::string_view bytes) {
    standard_input_ = std::string(bytes);
    return *this;
  }

  const fs::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::vector<EnvChange>& env_changes() const { return env_changes_; }
  const std::optional<std::string>& standard_input() const { return standard_input_; }

 private:
  // A later change of a name replaces the earlier one in its place.
  KezCommand& change(std::string_view name, std::optional<std::string> value) {
    const auto same_name = [&](const EnvChange& entry) { return entry.name == name; };
    const auto existing = std::ranges::find_if(env_changes_, same_name);
    if (existing != env_changes_.end()) {
      existing->value = std::move(value);
    } else {
      env_changes_.push_back({std::string(name), std::move(value)});
    }
    return *this;
  }

  fs::path program_;
  std::vector<std::string> arguments_;
  std::vector<EnvChange> env_changes_;
  std::optional<std::string> standard_input_;
};

/// What one run left: how it ended and everything it wrote.
struct RunOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

constexpr std::string_view HOOK_IDLE_LABEL = "kez hook-idle subprocess";
constexpr std::string_view VERSION_REMIND_LABEL = "kez version-remind subprocess";

constexpr std::string_view SESSION_PAYLOAD = R"({"session_id":"test-session"})";
static_assert(SESSION_PAYLOAD.size() == 29);

fs::path suite_directory() {
  std::error_code error;
  const fs::path self = own_executable_path(error);
  return error ? fs::path{} : self.parent_path();
}

/// A command for the kez executable next to this suite, with nothing set yet.
KezCommand kez_command() {
  const fs::path program = suite_directory() / "kez";
  std::error_code error;
  if (!fs::is_regular_file(program, error)) {
    fail(fmt::format("kez binary must be built: no file at {}", program.string()));
  }
  return KezCommand(program);
}

/// The Stop-hook command for `home`, running as `version`.
KezCommand kez_hook_idle_command(const fs::path& home, std::string_view version) {
  KezCommand command = kez_command();
  command.arg("hook-idle")
      .env_path("QMB_HOME", home)
      .env_path("CLAUDE_PLUGIN_ROOT", home)
      .env_path("HOME", home)
      .env_path("USERPROFILE", home)
      .env("QMB_OVERRIDE_PKG_VERSION", version)
      .env("QMB_TRAMPOLINE_GUARD", "1")
      .env_remove("KEZ_ECHO_COMMUNE")
      .env_remove("KEZ_SESSION_ID")
      .env_remove("KEZ_HANDOFF_CHILD")
      .env_remove("KEZ_SKIP_RESUME");
  return command;
}

/// The suite's environment as it is now, with the command's changes on top.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  for (const EnvChange& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value)
      entries.push_back(prefix + *change.value);
  }
  return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Pipe make_pipe(std::string_view label) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    fail(fmt::format("{}: {}", label, os_error(errno)));
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void set_nonblocking(const FileDescriptor& file) {
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) | O_NONBLOCK);
}

/// Owns one posix_spawn control object, set up by `Init` and torn down by `Destroy`.
template <typename Object, int (*Init)(Object*), int (*Destroy)(Object*)>
class SpawnControl {
 public:
  SpawnControl() { Init(&object_); }
  SpawnControl(const SpawnControl&) = delete;
  SpawnControl& operator=(const SpawnControl&) = delete;
  ~SpawnControl() { Destroy(&object_); }
  Object* get() { return &object_; }

 private:
  Object object_{};
};

using SpawnFileActions = SpawnControl<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                      ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnControl<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

/// A started child, leader of its own process group. If it is still
/// unreaped when this ends (a run that failed), its whole group is killed and
/// the child reaped, so nothing outlives the scenario.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!status_) {
      kill_group();
      int ignored = 0;
      while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void kill_group() const noexcept { ::kill(-pid_, SIGKILL); }

  /// The exit status once the child has ended; fails with `label` when
  /// waiting for it fails.
  const std::optional<ExitStatus>& poll_exit(std::string_view label) {
    if (status_)
      return status_;
    int wait_status = 0;
    pid_t result = 0;
    do {
      result = ::waitpid(pid_, &wait_status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      const int error = errno;
      status_ = ExitStatus{};  // nothing left to reap
      fail(fmt::format("{}: {}", label, os_error(error)));
    }
    if (result == pid_) {
      status_ = WIFEXITED(wait_status) ? ExitStatus{WEXITSTATUS(wait_status), std::nullopt}
                                       : ExitStatus{std::nullopt, WTERMSIG(wait_status)};
    }
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

/// One of the child's output streams, read until its end.
struct OutputStream {
  FileDescriptor file;
  std::string bytes;

  void read_available() {
    std::array<char, 65536> buffer{};
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      file.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      // A read error leaves the stream's bytes empty rather than partial.
      bytes.clear();
      file.reset();
    }
  }
};

/// The child's standard input, written fully or until the child stops reading.
struct InputStream {
  FileDescriptor file;
  std::string_view pending;

  void write_available() {
    const ssize_t written =
        ::write(file.get(), pending.data(), std::min<std::size_t>(pending.size(), 65536));
    if (written >= 0) {
      pending.remove_prefix(static_cast<std::size_t>(written));
      if (pending.empty())
        file.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      // The child exited without reading: the rest of the input is dropped.
      file.reset();
    }
  }
};

constexpr std::chrono::seconds RUN_TIMEOUT{VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS};

/// A record of the run of `command`, added to the current scenario's record.
RunRecord& record_run(const KezCommand& command, std::string_view label, RunRecord& scratch) {
  RunRecord& record =
      current_record != nullptr ? current_record->runs.emplace_back() : (scratch = RunRecord{});
  record.label = label;
  record.command_line.push_back(command.program().string());
  record.command_line.insert(record.command_line.end(), command.arguments().begin(),
                             command.arguments().end());
  for (const EnvChange& change : command.env_changes()) {
    record.env_changes.push_back(change.value ? change.name + "=" + debug_form(*change.value)
                                              : change.name + " removed");
  }
  record.standard_input = command.standard_input();
  return record;
}

RunOutput run_child(const KezCommand& command, std::string_view label, RunRecord& record);

/// Runs the command to completion and captures its exit status and output.
/// Fails with `label` when the child cannot be started or waited for, or
/// when it outlives RUN_TIMEOUT (its whole process group is then killed).
/// A pending stop signal ends the run the same way, by SuiteInterrupted.
RunOutput run_kez(const KezCommand& command, std::string_view label) {
  throw_if_interrupted();
  RunRecord scratch;
  RunRecord& record = record_run(command, label, scratch);
  try {
    RunOutput output = run_child(command, label, record);
    record.ending = debug_form(output.status);
    record.stderr_bytes = output.stderr_bytes;
    return output;
  } catch (const ScenarioFailure& failure) {
    record.ending = fmt::format("did not finish: {}", failure.what());
    throw;
  } catch (const SuiteInterrupted&) {
    record.ending = "interrupted";
    throw;
  }
}

/// run_kez without its record keeping; what stderr the child wrote goes to
/// `record` when the run fails.
RunOutput run_child(const KezCommand& command, std::string_view label, RunRecord& record) {
  std::vector<std::string> argument_texts{command.program().string()};
  argument_texts.insert(argument_texts.end(), command.arguments().begin(),
                        command.arguments().end());
  std::vector<std::string> environment_texts = child_environment(command.env_changes());
  std::vector<char*> argv = null_terminated(argument_texts);
  std::vector<char*> envp = null_terminated(environment_texts);

  Pipe input = make_pipe(label);
  Pipe output = make_pipe(label);
  Pipe error = make_pipe(label);

  SpawnFileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), input.read_end.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error.write_end.get(), STDERR_FILENO);

  // The child leads a process group of its own, so that a run that overstays
  // can be killed with everything it started. The suite ignores SIGPIPE; the
  // child gets the default back, as any program started from a shell would.
  SpawnAttributes attributes;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
  ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, command.program().c_str(), actions.get(),
                                        attributes.get(), argv.data(), envp.data());
  if (spawn_error != 0)
    fail(fmt::format("{}: {}", label, os_error(spawn_error)));
  ChildProcess child(pid);
  input.read_end.reset();
  output.write_end.reset();
  error.write_end.reset();

  InputStream standard_input{std::move(input.write_end), {}};
  if (command.standard_input() && !command.standard_input()->empty()) {
    standard_input.pending = *command.standard_input();
    set_nonblocking(standard_input.file);
  } else {
    standard_input.file.reset();  // the child reads end of input at once
  }
  OutputStream standard_output{std::move(output.read_end), {}};
  OutputStream standard_error{std::move(error.read_end), {}};
  set_nonblocking(standard_output.file);
  set_nonblocking(standard_error.file);

  // Whatever ends the run early, the child's stderr so far goes to the record.
  struct KeepPartialStderr {
    RunRecord& record;
    const std::string& bytes;
    int exceptions_at_start = std::uncaught_exceptions();
    ~KeepPartialStderr() {
      if (std::uncaught_exceptions() > exceptions_at_start)
        record.stderr_bytes = bytes;
    }
  } keep_partial_stderr{record, standard_error.bytes};

  const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
  while (true) {
    throw_if_interrupted();
    const bool outputs_open = standard_output.file.is_open() || standard_error.file.is_open();
    if (!outputs_open && child.poll_exit(label))
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child.kill_group();
      fail(fmt::format("{}: timed out after {} s; its process group was killed", label,
                       RUN_TIMEOUT.count()));
    }
    std::vector<pollfd> watched;
    if (INTERRUPT.wake_read >= 0)
      watched.push_back({INTERRUPT.wake_read, POLLIN, 0});
    if (standard_input.file.is_open())
      watched.push_back({standard_input.file.get(), POLLOUT, 0});
    if (standard_output.file.is_open())
      watched.push_back({standard_output.file.get(), POLLIN, 0});
    if (standard_error.file.is_open())
      watched.push_back({standard_error.file.get(), POLLIN, 0});
    // With both outputs closed only the exit is awaited; it follows within
    // moments, so a short nap between checks costs nothing.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout =
        outputs_open ? static_cast<int>(std::min<std::int64_t>(remaining, 1000)) : 1;
    if (::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeout) < 0 &&
        errno != EINTR) {
      fail(fmt::format("{}: {}", label, os_error(errno)));
    }
    for (const pollfd& entry : watched) {
      if (entry.revents == 0)
        continue;
      if (entry.fd == standard_input.file.get()) {
        if (entry.revents & (POLLERR | POLLHUP)) {
          standard_input.file.reset();
        } else {
          standard_input.write_available();
        }
      } else if (entry.fd == standard_output.file.get()) {
        standard_output.read_available();
      } else if (entry.fd == standard_error.file.get()) {
        standard_error.read_available();
      }
    }
  }
  return {*child.poll_exit(label), std::move(standard_output.bytes),
          std::move(standard_error.bytes)};
}

// ---------------------------------------------------------------------------
// Spool probes
// ---------------------------------------------------------------------------

struct SqliteCloser {
  void operator()(sqlite3* connection) const { ::sqlite3_close_v2(connection); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }
};

/// One open SQLite connection.
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

/// The first row of `sql` run on `connection`, or nothing when preparing or
/// stepping fails or there is no row.
std::unique_ptr<sqlite3_stmt, SqliteFinalizer> first_row(const SqliteConnection& connection,
                                                         const char* sql) {
  sqlite3_stmt* prepared = nullptr;
  if (::sqlite3_prepare_v2(connection.get(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
    ::sqlite3_finalize(prepared);
    return nullptr;
  }
  std::unique_ptr<sqlite3_stmt, SqliteFinalizer> statement(prepared);
  if (::sqlite3_step(statement.get()) != SQLITE_ROW)
    return nullptr;
  return statement;
}

/// The spool of perch `id`, or nothing when there is no such file or it
/// cannot be opened. A missing spool is never created.
SqliteConnection open_spool(const fs::path& home, std::string_view id) {
  const fs::path path = home / "kezery" / id / "spool.db";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return nullptr;
  sqlite3* handle = nullptr;
  const int opened = ::sqlite3_open_v2(
      path.c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConnection connection(handle);  // SQLite hands out a handle even when opening fails
  if (opened != SQLITE_OK)
    return nullptr;
  ::sqlite3_busy_timeout(handle, 5000);
  return connection;
}

/// The body of the newest version-change row of perch `id`, or nothing.
std::optional<std::string> latest_version_change_body(const fs::path& home, std::string_view id) {
  const SqliteConnection spool = open_spool(home, id);
  if (!spool)
    return std::nullopt;
  const auto query = first_row(spool,
                               "SELECT body FROM messages WHERE from_id = 'version-change' "
                               "ORDER BY id DESC LIMIT 1");
  if (!query || ::sqlite3_column_type(query.get(), 0) != SQLITE_TEXT)
    return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(query.get(), 0));
  std::string body(text, static_cast<std::size_t>(::sqlite3_column_bytes(query.get(), 0)));
  if (!utf8::is_valid(body.begin(), body.end()))
    return std::nullopt;
  return body;
}

/// The number of version-change rows of perch `id`, or 0.
std::int64_t version_change_count(const fs::path& home, std::string_view id) {
  const SqliteConnection spool = open_spool(home, id);
  if (!spool)
    return 0;
  const auto query =
      first_row(spool, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'");
  if (!query)
    return 0;
  return ::sqlite3_column_int64(query.get(), 0);
}

// ---------------------------------------------------------------------------
// Failure context
// ---------------------------------------------------------------------------

constexpr std::string_view CONTEXT_HEADER = "context of the failure:";
// Long stderr keeps its head and its tail: a sanitizer report names the
// faulty frames near its start and sums up near its end.
constexpr std::size_t EXCERPT_HEAD_BYTES = 4096;
constexpr std::size_t EXCERPT_TAIL_BYTES = 4096;
constexpr std::size_t LISTED_FILES_LIMIT = 200;
constexpr std::size_t FIRST_LINE_LIMIT = 200;

/// A bounded view of a long text: its head, how many bytes were left out,
/// and its tail. A text within the bound is all head.
struct Excerpt {
  std::string_view head;
  std::size_t left_out = 0;
  std::string_view tail;
};

/// Cuts `text` (valid UTF-8) to about `head_bytes` from its start and
/// `tail_bytes` from its end, at line ends where there is one near, and
/// never inside a character.
Excerpt excerpt(std::string_view text, std::size_t head_bytes, std::size_t tail_bytes) {
  if (text.size() <= head_bytes + tail_bytes)
    return {text, 0, {}};
  const auto is_continuation = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t head_end = head_bytes;
  if (const std::size_t line_end = text.rfind('\n', head_bytes - 1);
      line_end != std::string_view::npos && line_end >= head_bytes / 2) {
    head_end = line_end + 1;
  }
  while (is_continuation(head_end))
    --head_end;
  std::size_t tail_begin = text.size() - tail_bytes;
  if (const std::size_t line_end = text.find('\n', tail_begin);
      line_end != std::string_view::npos && line_end < tail_begin + tail_bytes / 2) {
    tail_begin = line_end + 1;
  }
  while (is_continuation(tail_begin))
    ++tail_begin;
  return {text.substr(0, head_end), tail_begin - head_end, text.substr(tail_begin)};
}

/// Each line of `text` on a line of its own, in diagnostic form, indented.
void append_lines(std::string& out, std::string_view text, std::string_view indent) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += fmt::format("{}{}\n", indent, debug_form(line));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

/// A child's stderr as the context shows it: decoded, one line per line in
/// diagnostic form, long output cut in the middle.
std::string render_stderr(std::string_view bytes, std::string_view indent) {
  const std::string text = decode_lossy(bytes);
  if (text.empty())
    return fmt::format("{}(empty)\n", indent);
  const Excerpt cut = excerpt(text, EXCERPT_HEAD_BYTES, EXCERPT_TAIL_BYTES);
  std::string out;
  append_lines(out, cut.head, indent);
  if (cut.left_out > 0) {
    out += fmt::format("{}[... {} bytes left out ...]\n", indent, cut.left_out);
    append_lines(out, cut.tail, indent);
  }
  return out;
}

std::string first_line(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() <= FIRST_LINE_LIMIT)
    return debug_form(line);
  return debug_form(excerpt(line, FIRST_LINE_LIMIT, 0).head) + "...";
}

/// The version-change rows of one spool, id and first line of the body,
/// opened read-only so that looking cannot change it.
std::string describe_spool(const fs::path& spool, std::string_view indent) {
  sqlite3* handle = nullptr;
  const int opened = ::sqlite3_open_v2(spool.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  const SqliteConnection connection(handle);
  sqlite3_stmt* prepared = nullptr;
  if (opened != SQLITE_OK ||
      ::sqlite3_prepare_v2(handle,
                           "SELECT id, body FROM messages WHERE from_id = 'version-change' "
                           "ORDER BY id",
                           -1, &prepared, nullptr) != SQLITE_OK) {
    ::sqlite3_finalize(prepared);
    return fmt::format("{}cannot be read: {}\n", indent,
                       handle != nullptr ? ::sqlite3_errmsg(handle) : "out of memory");
  }
  const std::unique_ptr<sqlite3_stmt, SqliteFinalizer> statement(prepared);
  std::string rows;
  std::size_t count = 0;
  while (::sqlite3_step(statement.get()) == SQLITE_ROW) {
    ++count;
    const auto* body = reinterpret_cast<const char*>(::sqlite3_column_text(statement.get(), 1));
    const std::string_view text =
        body == nullptr
            ? std::string_view{}
            : std::string_view(
                  body, static_cast<std::size_t>(::sqlite3_column_bytes(statement.get(), 1)));
    rows += fmt::format("{}id {}: {}\n", indent, ::sqlite3_column_int64(statement.get(), 0),
                        first_line(text));
  }
  return count == 0 ? fmt::format("{}no version-change row\n", indent) : rows;
}

std::string describe_home(const fs::path& path) noexcept try {
  std::string out = fmt::format("  fixture home {}:\n", path.string());
  std::vector<std::pair<std::string, fs::file_status>> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(path, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    entries.emplace_back(it->path().lexically_relative(path).string(), it->symlink_status(error));
  }
  std::ranges::sort(entries, {}, &std::pair<std::string, fs::file_status>::first);
  if (entries.empty())
    out += "    (no files)\n";
  for (std::size_t i = 0; i < entries.size() && i < LISTED_FILES_LIMIT; ++i) {
    const auto& [name, status] = entries[i];
    std::string size;
    if (fs::is_regular_file(status)) {
      std::error_code size_error;
      const auto bytes = fs::file_size(path / name, size_error);
      size = size_error ? " (size unknown)" : fmt::format(" ({} bytes)", bytes);
    }
    out += fmt::format("    {}{}{}\n", name, fs::is_directory(status) ? "/" : "", size);
  }
  if (entries.size() > LISTED_FILES_LIMIT)
    out += fmt::format("    [... {} more ...]\n", entries.size() - LISTED_FILES_LIMIT);

  const std::optional<std::string> sentinel = read_bytes(path / SENTINEL_FILE);
  out += fmt::format("  sentinel: {}\n", sentinel ? debug_form(*sentinel) : "absent");
  for (const auto& [name, status] : entries) {
    const fs::path relative(name);
    if (relative.filename() == "spool.db" && fs::is_regular_file(status)) {
      out += fmt::format("  spool {}, version-change rows:\n", name);
      out += describe_spool(path / relative, "    ");
    }
  }
  return out;
} catch (...) {
  return fmt::format("  fixture home {}: could not be described\n", path.string());
}

std::string where_text(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

std::string render_run(const RunRecord& run, std::size_t number, std::size_t count) {
  std::string out = fmt::format("  kez run {} of {} ({}):\n", number, count, run.label);
  std::string command;
  for (const std::string& word : run.command_line)
    command += (command.empty() ? "" : " ") + debug_form(word);
  out += fmt::format("    command: {}\n", command);
  out += "    environment changes:\n";
  for (const std::string& change : run.env_changes)
    out += fmt::format("      {}\n", change);
  out += fmt::format("    standard input: {}\n",
                     run.standard_input ? debug_form(*run.standard_input) : "none");
  out += fmt::format("    ended: {}\n", run.ending);
  out += fmt::format("    stderr ({} bytes):\n", run.stderr_bytes.size());
  out += render_stderr(run.stderr_bytes, "      ");
  return out;
}

void print_failure_context(const ScenarioDescriptor& scenario, const ScenarioOutcome& outcome,
                           const ScenarioRecord& record) {
  std::string out = fmt::format("{}\n", CONTEXT_HEADER);
  out += fmt::format("  failed check: {} (scenario {} at {}:{})\n",
                     outcome.where ? where_text(*outcome.where) : "not a check", scenario.name,
                     scenario.file, scenario.line);
  if (!record.missing_pieces.empty()) {
    std::string pieces;
    for (const std::string& piece : record.missing_pieces)
      pieces += (pieces.empty() ? "" : ", ") + debug_form(piece);
    out += fmt::format("  missing from the block: {}\n", pieces);
  }
  if (record.runs.empty())
    out += "  kez was not run\n";
  for (std::size_t i = 0; i < record.runs.size(); ++i)
    out += render_run(record.runs[i], i + 1, record.runs.size());
  out += record.home.value_or("  fixture home: none at the failure\n");
  // Written in one piece after the failure message GoogleTest printed on stdout.
  std::fflush(stdout);
  std::cerr << out << std::flush;
}

// ---------------------------------------------------------------------------
// Checks shared by several scenarios
// ---------------------------------------------------------------------------

constexpr std::string_view RUNNING_VERSION = "1.10.10";
constexpr std::string_view PREVIOUS_VERSION = "1.10.9";

/// Runs the Stop hook for `home` with `payload` on standard input.
RunOutput run_hook_idle(const fs::path& home, std::string_view payload) {
  return run_kez(kez_hook_idle_command(home, RUNNING_VERSION).standard_input(payload),
                 HOOK_IDLE_LABEL);
}

/// Fails with `message` (whose {} takes the decoded output, untrimmed)
/// unless standard output is blank.
void require_silent(const RunOutput& output, std::string_view message,
                    Where where = Where::current()) {
  const std::string text = decode_lossy(output.stdout_bytes);
  if (!is_blank(text))
    fail(fmt::format(fmt::runtime(message), text), where);
}

void require_no_version_change_row(const fs::path& home, std::string_view message,
                                   Where where = Where::current()) {
  require_eq(version_change_count(home, "test-kez"), std::int64_t{0}, message, where);
}

/// Fails unless the sentinel still holds exactly `before`.
void require_sentinel_unchanged(const fs::path& home, const std::string& before,
                                std::string_view message, Where where = Where::current()) {
  const std::string after = expect_value(read_sentinel(home), "the sentinel after the run", where);
  require_eq(before, after, message, where);
}

/// The version-change body of perch `id`; fails with `message` when there is none.
std::string require_body(const fs::path& home, std::string_view id, std::string_view message,
                         Where where = Where::current()) {
  std::optional<std::string> body = latest_version_change_body(home, id);
  if (!body)
    fail(std::string(message), where);
  return std::move(*body);
}

/// Fails with "got: " and the body unless it holds every piece. The message
/// names none of them, so the failure context lists the missing ones.
void require_pieces(const std::string& body, std::initializer_list<std::string_view> pieces,
                    Where where = Where::current()) {
  std::vector<std::string> missing;
  for (const std::string_view piece : pieces) {
    if (!body.contains(piece))
      missing.emplace_back(piece);
  }
  if (!missing.empty()) {
    note_missing_pieces(std::move(missing));
    fail(fmt::format("got: {}", body), where);
  }
}

// ---------------------------------------------------------------------------
// Mismatch emission and step count
// ---------------------------------------------------------------------------

SCENARIO(single_step_mismatch_emits_block) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  if (!output.status.success())
    fail(fmt::format("exit non-zero: {}", debug_form(output.status)));
  require_silent(output,
                 "Stop hook must produce no stdout (transport changed to spool, "
                 "hotfix-260517-6om); got: {}");
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  require_pieces(body, {"<qmb-version-changelog>", "<old>1.10.9</old>", "<new>1.10.10</new>",
                        "<step_count>1</step_count>"});
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  if (!sentinel)
    fail("sentinel must still exist");
  if (!sentinel->contains("1.10.10")) {
    fail(fmt::format("sentinel must be rewritten to NEW version; got: {}", *sentinel));
  }
}

SCENARIO(multi_step_mismatch_emits_block_with_step_count) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", "1.10.5");
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  if (!output.status.success())
    fail(fmt::format("exit non-zero: {}", debug_form(output.status)));
  require_silent(output, "Stop hook must produce no stdout (hotfix-260517-6om); got: {}");
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  if (!body.contains("<step_count>5</step_count>")) {
    fail(fmt::format("expected step_count=5; got: {}", body));
  }
}

SCENARIO(step_count_floors_to_one_when_changelog_missing_new_entry) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_perch(frame.home(), "test-kez");
  write_bytes(frame.home() / "CHANGELOG.md", SINGLE_ENTRY_CHANGELOG);
  write_sentinel(frame.home(), PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  if (!output.status.success())
    fail(fmt::format("exit non-zero: {}", debug_form(output.status)));
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  if (!body.contains("<step_count>1</step_count>")) {
    fail(fmt::format("step_count must floor to 1 (defect 1); got: {}", body));
  }
  if (body.contains("<step_count>0</step_count>")) {
    fail(fmt::format("step_count must NEVER render 0 for a real transition; got: {}", body));
  }
  require_eq(version_change_count(frame.home(), "test-kez"), std::int64_t{1},
             "exactly one version-change row expected");
}

// ---------------------------------------------------------------------------
// Transport and spawn ordering
// ---------------------------------------------------------------------------

SCENARIO(stop_hook_produces_no_stdout_on_mismatch) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  REQUIRE(output.status.success());
  require_silent(output,
                 "Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); "
                 "got: {}");
  const std::string sentinel =
      expect_value(read_sentinel(frame.home()), "the sentinel after the run");
  REQUIRE(sentinel.contains("1.10.10"));
}

// Lower-cases ASCII letters only. For finding "semver" this is the same as
// full Unicode lower-casing: no character outside ASCII lower-cases to one of
// the letters s, e, m, v or r.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

// True when `text` holds `<event type="init_signoff"` in any ASCII case.
bool has_init_signoff_envelope(std::string_view text) {
  return ascii_lower(text).contains(R"(<event type="init_signoff")");
}

SCENARIO(kez_message_lands_on_self_perch_spool) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  REQUIRE(output.status.success());
  const fs::path spool = frame.home() / "kezery" / "test-kez" / "spool.db";
  std::error_code error;
  if (!fs::exists(spool, error)) {
    fail(fmt::format("spool DB must exist at {} (transport regression — hotfix-260517-6om)",
                     spool.string()));
  }
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  require_pieces(body, {"<qmb-version-changelog>", "<old>1.10.9</old>", "<new>1.10.10</new>"});
  if (has_init_signoff_envelope(body)) {
    fail(fmt::format("version-change body must not match INIT_SIGNOFF envelope shape: {}", body));
  }
}

// Every directory directly under `kezery`, in listing order; entries that
// cannot be read, or are not directories, are passed over, and an unlistable
// `kezery` yields none.
std::vector<fs::path> perch_directories(const fs::path& home) {
  std::vector<fs::path> directories;
  std::error_code error;
  for (fs::directory_iterator it(home / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code entry_error;
    if (it->is_directory(entry_error) && !entry_error)
      directories.push_back(it->path());
  }
  return directories;
}

SCENARIO(echo_commune_does_not_spawn_when_version_block_fires) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_live_and_psyche_perches(frame.home(), "test-live");
  write_changelog(frame.home());
  write_sentinel(frame.home(), PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), R"({"session_id":"test-session-live"})");

  if (!output.status.success())
    fail(fmt::format("exit non-zero: {}", debug_form(output.status)));
  require_silent(output, "Stop hook must produce no stdout (hotfix-260517-6om); got: {}");
  const std::string body = require_body(frame.home(), "test-live",
                                        "expected version-change message in spool (mismatch "
                                        "present + perch resolved + sentinel mismatched)");
  require_pieces(body, {"<qmb-version-changelog>"});
  std::error_code error;
  const fs::path psyche_marker =
      frame.home() / "kezery" / psyche_perch_id("test-live") / ".more-done";
  if (fs::exists(psyche_marker, error)) {
    fail(fmt::format(
        ".more-done was created at {} — version-block emission should have early-returned "
        "BEFORE spawn_echo_commune_if_live (REVIEW-FIX #2 broken)",
        psyche_marker.string()));
  }
  for (const fs::path& perch : perch_directories(frame.home())) {
    const fs::path marker = perch / ".more-done";
    if (fs::exists(marker, error)) {
      fail(fmt::format(".more-done found at {} — early-return on Emitted is broken",
                       marker.string()));
    }
  }
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  if (!sentinel)
    fail("sentinel must exist");
  if (!sentinel->contains("1.10.10")) {
    fail(fmt::format("sentinel must be rewritten to NEW version on the mismatch path; got: {}",
                     *sentinel));
  }
}

// ---------------------------------------------------------------------------
// Suppression paths
// ---------------------------------------------------------------------------

/// The sentinel as written before the run, which a silent run must keep.
std::string sentinel_before_run(const fs::path& home) {
  return expect_value(read_sentinel(home), "the sentinel before the run");
}

SCENARIO(sentinel_equal_no_emit) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", RUNNING_VERSION);
  const std::string before = sentinel_before_run(frame.home());
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  REQUIRE(output.status.success());
  require_silent(output, "match must produce no stdout (hotfix-260517-6om); got: {}");
  require_no_version_change_row(frame.home(), "match must not enqueue a version-change row");
  require_sentinel_unchanged(frame.home(), before, "sentinel must be unchanged");
}

SCENARIO(kez_echo_commune_guard_skips_emission) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const std::string before = sentinel_before_run(frame.home());
  const RunOutput output = run_kez(kez_hook_idle_command(frame.home(), RUNNING_VERSION)
                                       .env("KEZ_ECHO_COMMUNE", "1")
                                       .standard_input(SESSION_PAYLOAD),
                                   HOOK_IDLE_LABEL);

  REQUIRE(output.status.success());
  require_silent(output, "guard must produce no stdout; got: {}");
  require_no_version_change_row(frame.home(), "guard must skip spool enqueue");
  require_sentinel_unchanged(
      frame.home(), before,
      "guard runs BEFORE mismatch check + sentinel write — sentinel must be unchanged");
}

SCENARIO(no_perch_skips_emission) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_changelog(frame.home());
  write_sentinel(frame.home(), PREVIOUS_VERSION);
  const std::string before = sentinel_before_run(frame.home());
  const RunOutput output = run_hook_idle(frame.home(), "{}");

  REQUIRE(output.status.success());
  require_silent(output, "no-perch must produce no stdout; got: {}");
  for (const fs::path& perch : perch_directories(frame.home())) {
    const std::string id = decode_lossy(perch.filename().string());
    require_eq(version_change_count(frame.home(), id), std::int64_t{0},
               fmt::format("no-perch case must not create any version-change spool row "
                           "(found one at {})",
                           perch.string()));
  }
  require_sentinel_unchanged(frame.home(), before, "sentinel must be unchanged when perch absent");
}

SCENARIO(stop_hook_active_skips_emission) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const std::string before = sentinel_before_run(frame.home());
  const RunOutput output =
      run_hook_idle(frame.home(), R"({"session_id":"test-session","stop_hook_active":true})");

  REQUIRE(output.status.success());
  require_silent(output, "stop_hook_active must produce no stdout; got: {}");
  require_no_version_change_row(
      frame.home(), "stop_hook_active must short-circuit before spool enqueue (Pitfall 4)");
  require_sentinel_unchanged(frame.home(), before, "sentinel must be unchanged");
}

// ---------------------------------------------------------------------------
// First install and malformed sentinel
// ---------------------------------------------------------------------------

SCENARIO(first_install_silent_writes_sentinel) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_perch(frame.home(), "test-kez");
  write_changelog(frame.home());
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);
  const std::string stdout_text = decode_lossy(output.stdout_bytes);
  const std::string stderr_text = decode_lossy(output.stderr_bytes);

  if (!output.status.success()) {
    fail(fmt::format("exit non-zero: {} stderr={} stdout={}", debug_form(output.status),
                     stderr_text, stdout_text));
  }
  if (!is_blank(stdout_text)) {
    fail(fmt::format(
        "first-install must produce empty stdout (hotfix-260517-6om); got stdout: {} stderr: {}",
        stdout_text, stderr_text));
  }
  require_eq(version_change_count(frame.home(), "test-kez"), std::int64_t{0},
             "first-install must not enqueue version-change rows");
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  if (!sentinel) {
    fail(fmt::format("sentinel must be created; perch dir exists? stderr={} stdout={}", stderr_text,
                     stdout_text));
  }
  if (!sentinel->contains("1.10.10")) {
    fail(fmt::format("sentinel must contain current version; got: {}", *sentinel));
  }
}

/// One unusable sentinel and the messages that name it.
struct MalformedSentinelCase {
  std::string_view sentinel;
  std::string_view silent_message;
  std::string_view no_row_message;
  // Text that must be gone from the rewritten sentinel, when it is examined.
  std::optional<std::string_view> garbage;
};

constexpr std::array<MalformedSentinelCase, 2> MALFORMED_SENTINEL_CASES{{
    {R"json({"version":"$(echo pwned)"})json",
     "malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: {}",
     "malformed sentinel must not enqueue a version-change row", "$(echo pwned)"},
    {"not-json-at-all-just-garbage",
     "malformed JSON sentinel must NOT trigger stdout (hotfix-260517-6om); got: {}",
     "malformed JSON sentinel must not enqueue a version-change row", std::nullopt},
}};

// Each case takes the lock and builds its home afresh, so another scenario
// may run between the two.
void run_malformed_sentinel_case(const MalformedSentinelCase& input) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_perch(frame.home(), "test-kez");
  write_changelog(frame.home());
  write_raw_sentinel(frame.home(), input.sentinel);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  REQUIRE(output.status.success());
  require_silent(output, input.silent_message);
  require_no_version_change_row(frame.home(), input.no_row_message);
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  if (!sentinel)
    fail("sentinel must be rewritten");
  if (!sentinel->contains("1.10.10")) {
    fail(fmt::format("sentinel must be silently rewritten to current version; got: {}", *sentinel));
  }
  if (input.garbage && sentinel->contains(*input.garbage)) {
    fail(fmt::format("rewritten sentinel must not retain garbage; got: {}", *sentinel));
  }
}

SCENARIO(malformed_sentinel_treated_as_first_install) {
  for (const MalformedSentinelCase& input : MALFORMED_SENTINEL_CASES) {
    run_malformed_sentinel_case(input);
  }
}

// ---------------------------------------------------------------------------
// version-remind validation and rollback
// ---------------------------------------------------------------------------

/// The version-remind command for `home`. CLAUDE_PLUGIN_ROOT and the
/// version override are not set here: they reach kez from the suite's
/// environment as the scenario's EnvGuard left it.
RunOutput run_version_remind(const fs::path& home, std::optional<std::string_view> version) {
  KezCommand command = kez_command();
  command.arg("version-remind");
  if (version)
    command.arg(*version);
  command.env_path("QMB_HOME", home)
      .env_path("HOME", home)
      .env_path("USERPROFILE", home)
      .env("QMB_TRAMPOLINE_GUARD", "1");
  return run_kez(command, VERSION_REMIND_LABEL);
}

SCENARIO(version_remind_missing_arg_exits_nonzero) {
  const ScenarioFrame frame(std::nullopt);
  const RunOutput output = run_version_remind(frame.home(), std::nullopt);

  if (output.status.success()) {
    fail(fmt::format(
        "missing positional must exit non-zero (the argument parser emitted the exit); got: {}",
        debug_form(output.status)));
  }
  if (decode_lossy(output.stderr_bytes).empty()) {
    fail("the argument parser must print usage or an error on stderr");
  }
}

SCENARIO(version_remind_non_semver_exits_1) {
  const ScenarioFrame frame(std::nullopt);
  const RunOutput output = run_version_remind(frame.home(), "not-a-version");
  const std::string stderr_text = decode_lossy(output.stderr_bytes);

  require_eq(output.status.code.value_or(-1), 1,
             fmt::format("non-semver arg must exit 1; stderr={}", stderr_text));
  if (!ascii_lower(stderr_text).contains("semver")) {
    fail(fmt::format("stderr must mention `semver`; got: {}", stderr_text));
  }
  if (read_sentinel(frame.home()))
    fail("sentinel must not be written on validation failure");
}

SCENARIO(version_remind_rollback_round_trip) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_sentinel(frame.home(), RUNNING_VERSION);
  const RunOutput output = run_version_remind(frame.home(), PREVIOUS_VERSION);

  if (!output.status.success())
    fail(fmt::format("exit non-zero: {}", debug_form(output.status)));
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  if (!sentinel)
    fail("sentinel must exist");
  if (!sentinel->contains(R"("version":"1.10.9")")) {
    fail(fmt::format("sentinel rolled back to 1.10.9; got: {}", *sentinel));
  }
}

// ---------------------------------------------------------------------------
// Block reference
// ---------------------------------------------------------------------------

constexpr std::string_view REFERENCE_PATH = "tests/fixtures/version_changelog_block_reference.txt";
constexpr std::string_view REGENERATE_COMMAND =
    "cmake --build --preset dev --target block-reference";

constexpr std::array<std::string_view, 12> REQUIRED_BLOCK_MARKERS{
    "<qmb-version-changelog>",
    "</qmb-version-changelog>",
    "<old>1.10.9</old>",
    "<new>1.10.10</new>",
    "<step_count>1</step_count>",
    "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>",
    R"("Yes, full changelog")",
    R"("Yes, highlights only")",
    R"("Skip")",
    "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md",
    "### BTS",
    "behind-the-scenes",
};

constexpr std::array<std::string_view, 5> TEMPLATE_SLOTS{
    "{old}", "{new}", "{step_count}", "{old_date}", "{new_date}",
};

/// The lines of `text`; a final line break ends the last line rather than
/// starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

/// One line of a line diff: ' ' kept, '-' only in the old text, '+' only in the new.
struct DiffLine {
  char kind;
  std::string_view text;
};

/// A shortest edit script from `old_lines` to `new_lines`, through their
/// longest common subsequence.
std::vector<DiffLine> line_edits(const std::vector<std::string_view>& old_lines,
                                 const std::vector<std::string_view>& new_lines) {
  const std::size_t rows = old_lines.size();
  const std::size_t columns = new_lines.size();
  // common[i][j]: the longest common subsequence of old_lines[i..] and new_lines[j..].
  std::vector<std::size_t> common((rows + 1) * (columns + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return common[(i * (columns + 1)) + j];
  };
  for (std::size_t i = rows; i-- > 0;) {
    for (std::size_t j = columns; j-- > 0;) {
      at(i, j) = old_lines[i] == new_lines[j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<DiffLine> edits;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < rows || j < columns) {
    if (i < rows && j < columns && old_lines[i] == new_lines[j]) {
      edits.push_back({' ', old_lines[i++]});
      ++j;
    } else if (j == columns || (i < rows && at(i + 1, j) >= at(i, j + 1))) {
      edits.push_back({'-', old_lines[i++]});
    } else {
      edits.push_back({'+', new_lines[j++]});
    }
  }
  return edits;
}

/// A hunk's range in the unified form: "start,count", or "start" when the
/// count is 1; an empty range starts at the line before it.
std::string hunk_range(std::size_t lines_before, std::size_t count) {
  if (count == 1)
    return std::to_string(lines_before + 1);
  return fmt::format("{},{}", count == 0 ? lines_before : lines_before + 1, count);
}

/// The unified diff (three lines of context) from `old_text` to `new_text`,
/// or nothing when their lines are equal. Invisible characters in the lines
/// are escaped, so that lines that differ never print alike.
std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_name, std::string_view new_name) {
  constexpr std::size_t context = 3;
  const std::vector<DiffLine> edits = line_edits(split_lines(old_text), split_lines(new_text));
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < edits.size(); ++k) {
    if (edits[k].kind != ' ')
      changes.push_back(k);
  }
  if (changes.empty())
    return {};
  // Lines of each text before edit k.
  std::vector<std::size_t> old_before(edits.size() + 1, 0);
  std::vector<std::size_t> new_before(edits.size() + 1, 0);
  for (std::size_t k = 0; k < edits.size(); ++k) {
    old_before[k + 1] = old_before[k] + (edits[k].kind != '+' ? 1 : 0);
    new_before[k + 1] = new_before[k] + (edits[k].kind != '-' ? 1 : 0);
  }
  std::string diff = fmt::format("--- {}\n+++ {}\n", old_name, new_name);
  for (std::size_t c = 0; c < changes.size();) {
    std::size_t last = changes[c];
    std::size_t next = c + 1;
    while (next < changes.size() && changes[next] - last - 1 <= 2 * context)
      last = changes[next++];
    const std::size_t begin = changes[c] >= context ? changes[c] - context : 0;
    const std::size_t end = std::min(last + context + 1, edits.size());
    diff += fmt::format("@@ -{} +{} @@\n",
                        hunk_range(old_before[begin], old_before[end] - old_before[begin]),
                        hunk_range(new_before[begin], new_before[end] - new_before[begin]));
    for (std::size_t k = begin; k < end; ++k)
      diff += fmt::format("{}{}\n", edits[k].kind, escape_text(edits[k].text, false));
    c = next;
  }
  return diff;
}

#ifdef VERSION_CHANGELOG_SOURCE_ROOT
constexpr std::string_view SOURCE_ROOT = VERSION_CHANGELOG_SOURCE_ROOT;
#else
constexpr std::string_view SOURCE_ROOT;
#endif

/// A line saying where the reference was looked for, when the suite runs
/// outside the source root it was built from; nothing otherwise.
std::string working_directory_hint() {
  std::error_code error;
  const fs::path working_directory = fs::current_path(error);
  if (error || SOURCE_ROOT.empty() || fs::equivalent(working_directory, SOURCE_ROOT, error))
    return {};
  return fmt::format(
      "The working directory was {}; the reference is read relative to it, and the source root "
      "this suite was built from is {}.\n",
      working_directory.string(), SOURCE_ROOT);
}

// The reference only advises: a missing or different file earns one NOTE
// line on stderr, never a failure. A differing one is followed by the diff.
void note_reference_drift(std::string_view block) {
  const std::optional<std::string> reference = read_text(fs::path(REFERENCE_PATH));
  if (!reference) {
    std::cerr << fmt::format("NOTE: reference file at {} missing. Regenerate via `{}`.\n",
                             REFERENCE_PATH, REGENERATE_COMMAND)
              << working_directory_hint();
  } else if (trim_white_space(*reference) != trim_white_space(block)) {
    std::cerr << fmt::format(
                     "NOTE: reference file at {} differs from live output. Regenerate via `{}`.\n",
                     REFERENCE_PATH, REGENERATE_COMMAND)
              << unified_diff(trim_white_space(*reference), trim_white_space(block), REFERENCE_PATH,
                              "live block");
  }
}

SCENARIO(block_reason_matches_reference_invariants) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "reference-perch", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  if (!output.status.success()) {
    fail(fmt::format("kez exited non-zero: {} stderr={}", debug_form(output.status),
                     decode_lossy(output.stderr_bytes)));
  }
  require_silent(output, "Stop hook must produce no stdout (hotfix-260517-6om); got: {}");
  const std::string reason =
      require_body(frame.home(), "reference-perch", "version-change body must be in spool");
  for (const std::string_view marker : REQUIRED_BLOCK_MARKERS) {
    if (!reason.contains(marker)) {
      fail(fmt::format("reason missing required substring: {}\nfull reason:\n{}",
                       debug_form(marker), reason));
    }
  }
  for (const std::string_view slot : TEMPLATE_SLOTS) {
    if (reason.contains(slot)) {
      fail(fmt::format(
          "reason contains unsubstituted placeholder {} — fmt::format template regression\n"
          "full reason:\n{}",
          debug_form(slot), reason));
    }
  }
  note_reference_drift(reason);
}

}  // namespace

// The frame's unit checks include this file and bring their own entry point.
#ifndef VERSION_CHANGELOG_NO_MAIN
int main(int argc, char** argv) {
  // A child that exits without reading its input must not kill the suite.
  ::signal(SIGPIPE, SIG_IGN);
  install_stop_signal_watcher();
  testing::InitGoogleTest(&argc, argv);
  std::vector<ScenarioDescriptor> scenarios = scenario_registry();
  std::ranges::sort(scenarios, [](const ScenarioDescriptor& a, const ScenarioDescriptor& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  for (const ScenarioDescriptor& scenario : scenarios) {
    testing::RegisterTest("version_changelog", scenario.name, nullptr, nullptr, scenario.file,
                          scenario.line,
                          [scenario]() -> ScenarioTest* { return new ScenarioTest(scenario); });
  }
  const int result = RUN_ALL_TESTS();
  // A filter that selects nothing would otherwise pass without judging anything.
  const bool sharded = std::getenv("GTEST_TOTAL_SHARDS") != nullptr;
  if (!testing::GTEST_FLAG(list_tests) && !sharded &&
      testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::cerr << fmt::format(
        "version_changelog: the filter {} selects no scenario; --gtest_list_tests lists them\n",
        debug_form(testing::GTEST_FLAG(filter)));
    return 1;
  }
  return result;
}
#endif
