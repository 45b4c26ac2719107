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
#include <signal.h>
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

// The bound on one kez run. It is a build setting, not an option of the suite,
// so that the suite's own checks can build a copy with a short bound.
#ifndef VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS
#define VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS 60
#endif

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Failures and the texts they quote
// ---------------------------------------------------------------------------

/// A failed check: the message is what the scenario reports.
class ScenarioFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Aborts the running scenario with `message`.
[[noreturn]] void fail(const std::string& message) {
  throw ScenarioFailure(message);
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
  auto it = text.begin();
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

/// The diagnostic form of a text: in double quotes, with quotes, backslashes
/// and control characters escaped, so that white space and invisible bytes
/// show in a failure message.
std::string debug_form(std::string_view text) {
  const std::string valid = decode_lossy(text);
  std::string quoted = "\"";
  auto it = valid.begin();
  while (it != valid.end()) {
    const auto start = it;
    const auto c = static_cast<char32_t>(utf8::next(it, valid.end()));
    switch (c) {
      case U'"':
        quoted += "\\\"";
        break;
      case U'\\':
        quoted += "\\\\";
        break;
      case U'\n':
        quoted += "\\n";
        break;
      case U'\t':
        quoted += "\\t";
        break;
      case U'\r':
        quoted += "\\r";
        break;
      case U'\0':
        quoted += "\\0";
        break;
      default:
        if (is_control(c)) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          quoted.append(start, it);
        }
    }
  }
  return quoted + "\"";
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
void require_eq(const Value& left, const Value& right, std::string_view message = {}) {
  if (left == right)
    return;
  std::string report = "assertion `left == right` failed";
  if (!message.empty())
    report += fmt::format(": {}", message);
  report += fmt::format("\n  left: {}\n right: {}", debug_form(left), debug_form(right));
  fail(report);
}

/// Fails with "assertion failed: " and the condition as written.
void require_condition(bool holds, std::string_view condition) {
  if (!holds)
    fail(fmt::format("assertion failed: {}", condition));
}

#define REQUIRE(condition) require_condition((condition), #condition)

/// The value of `value`; a scenario that has no message of its own for a
/// missing value fails with this generic one.
template <typename Value>
Value expect_value(std::optional<Value> value, std::string_view what) {
  if (!value)
    fail(fmt::format("expected {}, found nothing", what));
  return std::move(*value);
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
#define SCENARIO(name)                                                                \
  void name();                                                                        \
  const ScenarioRegistration name##_registration{{#name, &name, __FILE__, __LINE__}}; \
  void name()

/// Runs one scenario and turns its return or its abort into a verdict.
ScenarioOutcome run_scenario(const ScenarioDescriptor& scenario) {
  try {
    scenario.run();
    return {true, {}};
  } catch (const std::exception& failure) {
    return {false, failure.what()};
  } catch (...) {
    return {false, "scenario aborted with an unknown exception"};
  }
}

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(ScenarioDescriptor scenario) : scenario_(scenario) {}

  void TestBody() override {
    const ScenarioOutcome outcome = run_scenario(scenario_);
    if (!outcome.passed)
      ADD_FAILURE_AT(scenario_.file, scenario_.line) << outcome.message;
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
  const int result = has_nul ? (errno = EINVAL, -1)
                     : value ? ::setenv(name, value->c_str(), 1)
                             : ::unsetenv(name);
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

/// A new, empty, uniquely named directory in the system's temporary
/// directory, deleted with everything in it when its owner ends.
class FixtureHome {
 public:
  FixtureHome() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error)
      fail(fmt::format("cannot find the temporary directory: {}", error.message()));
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
    make_removable(path_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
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

/// Runs the command to completion and captures its exit status and output.
/// Fails with `label` when the child cannot be started or waited for, or
/// when it outlives RUN_TIMEOUT (its whole process group is then killed).
RunOutput run_kez(const KezCommand& command, std::string_view label) {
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

  const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
  while (true) {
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
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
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
  const std::string body(text, static_cast<std::size_t>(::sqlite3_column_bytes(query.get(), 0)));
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
void require_silent(const RunOutput& output, std::string_view message) {
  const std::string text = decode_lossy(output.stdout_bytes);
  if (!is_blank(text))
    fail(fmt::format(fmt::runtime(message), text));
}

void require_no_version_change_row(const fs::path& home, std::string_view message) {
  require_eq(version_change_count(home, "test-kez"), std::int64_t{0}, message);
}

/// Fails unless the sentinel still holds exactly `before`.
void require_sentinel_unchanged(const fs::path& home, const std::string& before,
                                std::string_view message) {
  const std::string after = expect_value(read_sentinel(home), "the sentinel after the run");
  require_eq(before, after, message);
}

/// The version-change body of perch `id`; fails with `message` when there is none.
std::string require_body(const fs::path& home, std::string_view id, std::string_view message) {
  std::optional<std::string> body = latest_version_change_body(home, id);
  if (!body)
    fail(std::string(message));
  return std::move(*body);
}

/// Fails with "got: " and the body unless it holds every piece.
void require_pieces(const std::string& body, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (!body.contains(piece))
      fail(fmt::format("got: {}", body));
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

// The reference only advises: a missing or different file earns one NOTE
// line on stderr, never a failure.
void note_reference_drift(std::string_view block) {
  const std::optional<std::string> reference = read_text(fs::path(REFERENCE_PATH));
  if (!reference) {
    std::cerr << fmt::format("NOTE: reference file at {} missing. Regenerate via `{}`.\n",
                             REFERENCE_PATH, REGENERATE_COMMAND);
  } else if (trim_white_space(*reference) != trim_white_space(block)) {
    std::cerr << fmt::format(
        "NOTE: reference file at {} differs from live output. Regenerate via `{}`.\n",
        REFERENCE_PATH, REGENERATE_COMMAND);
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

int main(int argc, char** argv) {
  // A child that exits without reading its input must not kill the suite.
  ::signal(SIGPIPE, SIG_IGN);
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
  return RUN_ALL_TESTS();
}
