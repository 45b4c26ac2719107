// The suite's self-check: runs the built suite against deliberately broken
// kez programs and judges its verdicts.
//
// Each row makes a private directory, copies the suite there and, next to it
// under the name `kez`, the stand-in fault_kez, which runs the real kez and
// then breaks the one thing SUITE_CHECK_FAULT names. The suite copy runs from
// the source root with its own TMPDIR, writes a GoogleTest JSON report, and
// the row checks that exactly the expected scenarios failed, each with the
// expected message, that every other scenario passed, and that the suite left
// nothing in its TMPDIR.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "suite_check_protocol.hpp"

#if !defined(SUITE_PATH) || !defined(SHORT_BOUND_SUITE_PATH) || !defined(FAULT_KEZ_PATH) || \
    !defined(SOURCE_ROOT)
#error "the build must define SUITE_PATH, SHORT_BOUND_SUITE_PATH, FAULT_KEZ_PATH and SOURCE_ROOT"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sixteen scenarios, as the suite registers them.
const std::vector<std::string> kScenarios{
    "block_reason_matches_reference_invariants",
    "echo_commune_does_not_spawn_when_version_block_fires",
    "first_install_silent_writes_sentinel",
    "kez_echo_commune_guard_skips_emission",
    "kez_message_lands_on_self_perch_spool",
    "malformed_sentinel_treated_as_first_install",
    "multi_step_mismatch_emits_block_with_step_count",
    "no_perch_skips_emission",
    "sentinel_equal_no_emit",
    "single_step_mismatch_emits_block",
    "step_count_floors_to_one_when_changelog_missing_new_entry",
    "stop_hook_active_skips_emission",
    "stop_hook_produces_no_stdout_on_mismatch",
    "version_remind_missing_arg_exits_nonzero",
    "version_remind_non_semver_exits_1",
    "version_remind_rollback_round_trip",
};

constexpr auto kSuiteRunBound = 45s;

/// A failure message as expected: the whole text, or a prefix (and, when
/// given, a suffix) of it.
struct Expected {
  bool exact;
  std::string text;
  std::string suffix;
};

Expected exactly(std::string text) {
  return {true, std::move(text), {}};
}
Expected starting(std::string prefix, std::string suffix = {}) {
  return {false, std::move(prefix), std::move(suffix)};
}

/// What a row's expectations may depend on.
struct Context {
  fs::path dir;     // the row's directory: the suite copy, kez, the report
  fs::path tmpdir;  // the suite's TMPDIR
  fs::path output;  // SUITE_CHECK_OUTPUT_DIR
  pid_t suite_pid = 0;
};

using Failures = std::map<std::string, Expected>;

enum class Suite { Normal, ShortBound };

struct Row {
  std::string name;
  std::string fault;
  std::function<Failures(const Context&)> failures;
  std::string filter{};  // one scenario, or empty for all sixteen
  Suite suite = Suite::Normal;
  bool with_kez = true;
  std::vector<std::pair<std::string, std::string>> env{};
  std::function<void(const Context&)> after{};  // further checks
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

std::function<Failures(const Context&)> fixed(Failures failures) {
  return [failures = std::move(failures)](const Context&) { return failures; };
}

std::string shorten(std::string_view text) {
  constexpr std::size_t kLimit = 600;
  if (text.size() <= kLimit)
    return std::string(text);
  return std::string(text.substr(0, kLimit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

/// The bytes of a text from GoogleTest's JSON report. GoogleTest 1.12 writes
/// every byte from 0x80 up as its own escape "\u00XX", so the parsed text
/// holds one code point below U+0100 per original byte; this turns each back
/// into its byte. Nothing when a code point is out of that range.
std::optional<std::string> report_bytes(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes += static_cast<char>(lead);
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[++i]);
      bytes += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

/// A private directory, removed with everything in it at the end of the row.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "suite_check-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(name);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored))
        ::chmod(it->path().c_str(), S_IRWXU);
    }
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all);
}

/// How the suite run ended.
struct SuiteRun {
  pid_t pid = 0;
  int status = 0;
};

/// Starts the suite copy in `context.dir` and waits for it; output goes to
/// files next to it.
SuiteRun run_suite(const Row& row, const Context& context) {
  const fs::path suite = context.dir / "version_changelog";
  std::vector<std::string> args{
      suite.string(),
      "--gtest_filter=" + (row.filter.empty() ? std::string("version_changelog.*")
                                              : "version_changelog." + row.filter),
      "--gtest_output=json:" + (context.dir / "report.json").string()};

  // The check's environment without anything that could steer GoogleTest, the
  // stand-in or the running version, then the row's settings.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GTEST_") || text.starts_with("SUITE_CHECK_") ||
        text.starts_with("TMPDIR=") || text.starts_with("QMB_OVERRIDE_PKG_VERSION="))
      continue;
    env.emplace_back(text);
  }
  env.push_back(std::string(suite_check::kFaultVariable) + "=" + row.fault);
  env.push_back(std::string(suite_check::kOutputDirVariable) + "=" + context.output.string());
  env.push_back("TMPDIR=" + context.tmpdir.string());
  for (const auto& [name, value] : row.env)
    env.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (context.dir / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (context.dir / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addchdir_np(&actions, SOURCE_ROOT);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);

  SuiteRun run;
  const int error =
      ::posix_spawn(&run.pid, suite.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0)
    throw std::runtime_error(std::string("cannot start the suite: ") + std::strerror(error));

  const auto deadline = std::chrono::steady_clock::now() + kSuiteRunBound;
  while (true) {
    const pid_t result = ::waitpid(run.pid, &run.status, WNOHANG);
    if (result == run.pid)
      return run;
    if (result < 0 && errno != EINTR)
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-run.pid, SIGKILL);
      ::waitpid(run.pid, &run.status, 0);
      throw std::runtime_error("the suite did not finish within the bound; killed");
    }
    std::this_thread::sleep_for(5ms);
  }
}

/// Checks `pid`, a process the stand-in started, is gone. Orphans come to
/// this process (a child subreaper). With `killed`, `pid` must be such an
/// orphan: it is reaped here and must have died of SIGKILL, which proves the
/// suite's group kill reached it. Otherwise its parent may have reaped it.
void expect_gone(pid_t pid, std::string_view what, bool killed) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      if (killed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << what << " " << pid << " ended with wait status " << status;
      }
      return;
    }
    if (result < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH) {
      EXPECT_FALSE(killed) << what << " " << pid << " was not re-parented here";
      return;  // already reaped by its parent
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << what << " " << pid << " is still running";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

pid_t read_pid(const fs::path& path) {
  const std::string text = read_file(path);
  EXPECT_FALSE(text.empty()) << "the stand-in left no pid in " << path;
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// ---------------------------------------------------------------------------
// The record row
// ---------------------------------------------------------------------------

constexpr std::string_view kSession = R"({"session_id":"test-session"})";
constexpr std::string_view kLiveSession = R"({"session_id":"test-session-live"})";
constexpr std::string_view kActiveSession =
    R"({"session_id":"test-session","stop_hook_active":true})";

std::string info_bytes(std::string_view id, std::string_view mode, std::string_view session,
                       std::string_view state, pid_t pid) {
  const std::string p = std::to_string(pid);
  return std::string(R"({"kez_id":")") + std::string(id) +
         R"(","started":"2026-05-17 00:00:00 PDT","pid":)" + p + R"(,"parent_pid":)" + p +
         R"(,"mode":")" + std::string(mode) + R"(","session_id":")" + std::string(session) +
         R"(","state":")" + std::string(state) + R"(","project_history":[]})";
}

/// One kez run as the stand-in recorded it.
struct ExpectedRun {
  std::vector<std::string> args;  // after argv[0]
  std::string_view stdin_bytes;
  std::optional<std::string> override_version;
  std::optional<std::string> sentinel;
  std::vector<std::string> perches;  // ids whose info.json existed before the run
};

void check_record(const Context& context) {
  const std::optional<std::string> running("1.10.10");
  const std::string old_sentinel = R"({"version":"1.10.9"})";
  const std::vector<std::string> hook{"hook-idle"};
  const std::vector<std::string> listener{"test-kez"};
  // GoogleTest runs the scenarios in name order; the suite runs kez once per
  // scenario, twice in the malformed-sentinel one.
  const std::vector<std::pair<std::string, ExpectedRun>> expected{
      {"block_reason", {hook, kSession, running, old_sentinel, {"reference-perch"}}},
      {"echo_commune",
       {hook, kLiveSession, running, old_sentinel, {"test-live", "test-live-psyche"}}},
      {"first_install", {hook, kSession, running, std::nullopt, listener}},
      {"guard", {hook, kSession, running, old_sentinel, listener}},
      {"self_perch", {hook, kSession, running, old_sentinel, listener}},
      {"malformed 1",
       {hook, kSession, running, R"json({"version":"$(echo pwned)"})json", listener}},
      {"malformed 2", {hook, kSession, running, "not-json-at-all-just-garbage", listener}},
      {"multi_step", {hook, kSession, running, R"({"version":"1.10.5"})", listener}},
      {"no_perch", {hook, "{}", running, old_sentinel, {}}},
      {"sentinel_equal", {hook, kSession, running, R"({"version":"1.10.10"})", listener}},
      {"single_step", {hook, kSession, running, old_sentinel, listener}},
      {"step_count", {hook, kSession, running, old_sentinel, listener}},
      {"stop_hook_active", {hook, kActiveSession, running, old_sentinel, listener}},
      {"no_stdout", {hook, kSession, running, old_sentinel, listener}},
      {"remind missing arg", {{"version-remind"}, "", std::nullopt, std::nullopt, {}}},
      {"remind non-semver",
       {{"version-remind", "not-a-version"}, "", std::nullopt, std::nullopt, {}}},
      {"remind rollback",
       {{"version-remind", "1.10.9"}, "", running, R"({"version":"1.10.10"})", {}}},
  };

  std::vector<nlohmann::json> runs;
  std::istringstream lines(read_file(context.output / suite_check::kRecordFile));
  for (std::string line; std::getline(lines, line);)
    runs.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(runs.size(), expected.size()) << "kez runs recorded";

  const std::string kez = (context.dir / "kez").string();
  const pid_t pid = context.suite_pid;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& [label, want] = expected[i];
    const nlohmann::json& run = runs[i];
    SCOPED_TRACE("run " + std::to_string(i + 1) + " (" + label + "): " + run.dump());
    std::vector<std::string> argv{kez};
    argv.insert(argv.end(), want.args.begin(), want.args.end());
    EXPECT_EQ(run["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(run["stdin"].get<std::string>(), want.stdin_bytes);
    const auto optional_text = [&](const char* key) -> std::optional<std::string> {
      return run[key].is_null() ? std::nullopt : std::optional(run[key].get<std::string>());
    };
    EXPECT_EQ(optional_text("override"), want.override_version);
    EXPECT_EQ(optional_text("sentinel"), want.sentinel);
    std::map<std::string, std::string> infos;
    for (const std::string& id : want.perches) {
      if (id == "test-live")
        infos[id] = info_bytes(id, "live", "test-session-live", "live", pid);
      else if (id == "test-live-psyche")
        infos[id] = info_bytes(id, "psyche", "test-session-psyche", "psyche", pid);
      else
        infos[id] = info_bytes(id, "listen", "test-session", "listener", pid);
    }
    const auto recorded_infos = run["info"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(recorded_infos, infos);
  }
  // The perch layout written out literally, so that a slip in info_bytes
  // cannot hide a change in the bytes the suite writes.
  EXPECT_EQ(
      info_bytes("test-kez", "listen", "test-session", "listener", pid),
      R"({"kez_id":"test-kez","started":"2026-05-17 00:00:00 PDT","pid":)" + std::to_string(pid) +
          R"(,"parent_pid":)" + std::to_string(pid) +
          R"(,"mode":"listen","session_id":"test-session","state":"listener","project_history":[]})");
}

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

const std::string kNoStdout = "Stop hook must produce no stdout (hotfix-260517-6om); got: x";
const std::string kExit1 = "exit non-zero: ExitStatus(code: 1)";
const std::string kRequireSuccess = "assertion failed: output.status.success()";
const std::string kTimedOut =
    "kez hook-idle subprocess: timed out after 2 s; its process group was killed";

std::vector<Row> rows() {
  return {
      {.name = "no_fault", .fault = "", .failures = fixed({})},
      {.name = "stdout_x_after_notice",
       .fault = "stdout-x",
       .failures = fixed({
           {"block_reason_matches_reference_invariants", exactly(kNoStdout)},
           {"echo_commune_does_not_spawn_when_version_block_fires", exactly(kNoStdout)},
           {"multi_step_mismatch_emits_block_with_step_count", exactly(kNoStdout)},
           {"single_step_mismatch_emits_block",
            exactly("Stop hook must produce no stdout (transport changed to spool, "
                    "hotfix-260517-6om); got: x")},
           {"stop_hook_produces_no_stdout_on_mismatch",
            exactly("Stop hook must produce empty stdout on mismatch (hotfix-260517-6om "
                    "transport); got: x")},
       })},
      {.name = "hook_idle_exits_1",
       .fault = "hook-exit-1",
       .failures = fixed({
           {"block_reason_matches_reference_invariants",
            exactly("kez exited non-zero: ExitStatus(code: 1) stderr=")},
           {"echo_commune_does_not_spawn_when_version_block_fires", exactly(kExit1)},
           {"first_install_silent_writes_sentinel",
            exactly("exit non-zero: ExitStatus(code: 1) stderr= stdout=")},
           {"kez_echo_commune_guard_skips_emission", exactly(kRequireSuccess)},
           {"kez_message_lands_on_self_perch_spool", exactly(kRequireSuccess)},
           {"malformed_sentinel_treated_as_first_install", exactly(kRequireSuccess)},
           {"multi_step_mismatch_emits_block_with_step_count", exactly(kExit1)},
           {"no_perch_skips_emission", exactly(kRequireSuccess)},
           {"sentinel_equal_no_emit", exactly(kRequireSuccess)},
           {"single_step_mismatch_emits_block", exactly(kExit1)},
           {"step_count_floors_to_one_when_changelog_missing_new_entry", exactly(kExit1)},
           {"stop_hook_active_skips_emission", exactly(kRequireSuccess)},
           {"stop_hook_produces_no_stdout_on_mismatch", exactly(kRequireSuccess)},
       })},
      {.name = "step_count_zero_without_running_section",
       .fault = "step-count-zero",
       .failures = fixed({{"step_count_floors_to_one_when_changelog_missing_new_entry",
                           starting("step_count must floor to 1 (defect 1); got: "
                                    "<qmb-version-changelog>\n")}})},
      {.name = "row_queued_twice",
       .fault = "duplicate-row",
       .failures = fixed({{"step_count_floors_to_one_when_changelog_missing_new_entry",
                           exactly("assertion `left == right` failed: exactly one version-change "
                                   "row expected\n  left: 2\n right: 1")}})},
      {.name = "sentinel_left_at_old_version",
       .fault = "sentinel-left-old",
       .failures = fixed({
           {"single_step_mismatch_emits_block",
            exactly(R"(sentinel must be rewritten to NEW version; got: {"version":"1.10.9"})")},
           {"stop_hook_produces_no_stdout_on_mismatch",
            exactly(R"(assertion failed: sentinel.contains("1.10.10"))")},
           {"echo_commune_does_not_spawn_when_version_block_fires",
            exactly(
                R"(sentinel must be rewritten to NEW version on the mismatch path; got: {"version":"1.10.9"})")},
       })},
      {.name = "more_done_in_psyche_perch",
       .fault = "psyche-more-done",
       .failures =
           [](const Context& context) {
             return Failures{{"echo_commune_does_not_spawn_when_version_block_fires",
                              starting(".more-done was created at " + context.tmpdir.string() +
                                           "/version_changelog-",
                                       "/kezery/test-live-psyche/.more-done — version-block "
                                       "emission should have early-returned BEFORE "
                                       "spawn_echo_commune_if_live (REVIEW-FIX #2 broken)")}};
           }},
      {.name = "row_moved_to_psyche_spool",
       .fault = "row-to-psyche",
       .failures = fixed({{"echo_commune_does_not_spawn_when_version_block_fires",
                           exactly("expected version-change message in spool (mismatch present + "
                                   "perch resolved + sentinel mismatched)")}})},
      {.name = "init_signoff_envelope_appended",
       .fault = "init-signoff",
       .failures = fixed({{"kez_message_lands_on_self_perch_spool",
                           starting("version-change body must not match INIT_SIGNOFF envelope "
                                    "shape: <qmb-version-changelog>\n",
                                    R"(</qmb-version-changelog><EVENT type="init_signoff">)")}})},
      {.name = "echo_commune_ignored",
       .fault = "ignore-echo-commune",
       .failures = fixed({{"kez_echo_commune_guard_skips_emission",
                           exactly("assertion `left == right` failed: guard must skip spool "
                                   "enqueue\n  left: 1\n right: 0")}})},
      {.name = "stop_hook_active_ignored",
       .fault = "ignore-stop-hook-active",
       .failures = fixed({{"stop_hook_active_skips_emission",
                           exactly("assertion `left == right` failed: stop_hook_active must "
                                   "short-circuit before spool enqueue (Pitfall 4)\n  left: 1\n "
                                   "right: 0")}})},
      {.name = "equal_sentinel_rewritten_with_newline",
       .fault = "equal-sentinel-newline",
       .failures = fixed({{"sentinel_equal_no_emit",
                           exactly("assertion `left == right` failed: sentinel must be unchanged\n"
                                   R"(  left: "{\"version\":\"1.10.10\"}")"
                                   "\n"
                                   R"( right: "{\"version\":\"1.10.10\"}\n")")}})},
      {.name = "first_install_writes_no_sentinel",
       .fault = "first-install-no-sentinel",
       .failures =
           fixed({{"first_install_silent_writes_sentinel",
                   exactly("sentinel must be created; perch dir exists? stderr= stdout=")}})},
      {.name = "malformed_sentinel_queues_notice",
       .fault = "malformed-sentinel-notice",
       .failures = fixed({{"malformed_sentinel_treated_as_first_install",
                           exactly("assertion `left == right` failed: malformed sentinel must not "
                                   "enqueue a version-change row\n  left: 1\n right: 0")}})},
      {.name = "malformed_sentinel_garbage_kept",
       .fault = "malformed-sentinel-garbage",
       .failures = fixed({{"malformed_sentinel_treated_as_first_install",
                           starting("rewritten sentinel must not retain garbage; got: "
                                    R"({"version":"1.10.10",)")}})},
      {.name = "version_remind_exits_2_for_1",
       .fault = "remind-exit-2",
       .failures = fixed({{"version_remind_non_semver_exits_1",
                           starting("assertion `left == right` failed: non-semver arg must exit 1; "
                                    "stderr=",
                                    "\n  left: 2\n right: 1")}})},
      {.name = "version_remind_writes_before_validating",
       .fault = "remind-write-first",
       .failures = fixed({{"version_remind_non_semver_exits_1",
                           exactly("sentinel must not be written on validation failure")}})},
      {.name = "version_remind_refuses_rollback",
       .fault = "remind-refuse-lower",
       .failures = fixed({{"version_remind_rollback_round_trip", exactly(kExit1)}})},
      {.name = "old_date_left_as_placeholder",
       .fault = "old-date-placeholder",
       .failures = fixed({{"block_reason_matches_reference_invariants",
                           starting("reason contains unsubstituted placeholder \"{old_date}\" — "
                                    "fmt::format template regression\nfull reason:\n"
                                    "<qmb-version-changelog>\n")}})},
      {.name = "bts_heading_renamed",
       .fault = "bts-internal",
       .failures = fixed({{"block_reason_matches_reference_invariants",
                           starting("reason missing required substring: \"### BTS\"\nfull "
                                    "reason:\n<qmb-version-changelog>\n")}})},
      {.name = "no_kez_next_to_suite",
       .fault = "",
       .failures =
           [](const Context& context) {
             Failures failures;
             for (const std::string& scenario : kScenarios) {
               failures.emplace(scenario, exactly("kez binary must be built: no file at " +
                                                  (context.dir / "kez").string()));
             }
             return failures;
           },
       .with_kez = false},
      {.name = "kez_never_exits",
       .fault = "hang",
       .failures = fixed({{"sentinel_equal_no_emit", exactly(kTimedOut)}}),
       .filter = "sentinel_equal_no_emit",
       .suite = Suite::ShortBound,
       .after =
           [](const Context& context) {
             expect_gone(read_pid(context.output / suite_check::kSleeperPidFile), "the hung kez",
                         false);
           }},
      {.name = "grandchild_holds_stdout",
       .fault = "grandchild",
       .failures = fixed({{"sentinel_equal_no_emit", exactly(kTimedOut)}}),
       .filter = "sentinel_equal_no_emit",
       .suite = Suite::ShortBound,
       .after =
           [](const Context& context) {
             expect_gone(read_pid(context.output / suite_check::kGrandchildPidFile),
                         "the grandchild", true);
           }},
      {.name = "output_flood",
       .fault = "flood",
       .failures = fixed(
           {{"first_install_silent_writes_sentinel",
             exactly("first-install must produce empty stdout (hotfix-260517-6om); "
                     "got stdout: " +
                     suite_check::flood_text(1) + " stderr: " + suite_check::flood_text(2))}}),
       .filter = "first_install_silent_writes_sentinel"},
      {.name = "read_only_leftovers_in_home",
       .fault = "read-only-leftovers",
       .failures = fixed({}),
       .after =
           [](const Context& context) {
             // One per fixture home that kez ran in (the malformed-sentinel
             // scenario builds two), each inside TMPDIR and gone now.
             std::istringstream lines(read_file(context.output / suite_check::kLeftoversFile));
             std::vector<std::string> planted;
             for (std::string line; std::getline(lines, line);)
               planted.push_back(line);
             EXPECT_EQ(planted.size(), 17u);
             for (const std::string& path : planted) {
               EXPECT_TRUE(path.starts_with(context.tmpdir.string() + "/")) << path;
               EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
             }
           }},
      {.name = "record_what_kez_is_given",
       .fault = "record",
       .failures = fixed({}),
       .env = {{"QMB_OVERRIDE_PKG_VERSION", "9.9.9"}},
       .after = check_record},
  };
}

class SuiteCheck : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // Processes the stand-in orphans come to this one, which can then tell
    // whether they are gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
};

TEST_P(SuiteCheck, Verdicts) {
  const Row& row = GetParam();
  const TempDir dir;
  Context context{dir.path(), dir.path() / "tmp", dir.path() / "output", 0};
  fs::create_directory(context.tmpdir);
  fs::create_directory(context.output);
  copy_program(row.suite == Suite::Normal ? SUITE_PATH : SHORT_BOUND_SUITE_PATH,
               dir.path() / "version_changelog");
  if (row.with_kez)
    copy_program(FAULT_KEZ_PATH, dir.path() / "kez");

  const auto started = std::chrono::steady_clock::now();
  const SuiteRun run = run_suite(row, context);
  context.suite_pid = run.pid;
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  RecordProperty("suite_seconds", std::to_string(seconds.count()));

  const Failures expected = row.failures(context);
  const std::string suite_stdout = read_file(dir.path() / "stdout");
  const std::string suite_stderr = read_file(dir.path() / "stderr");
  SCOPED_TRACE("suite stderr: " + shorten(suite_stderr));
  ASSERT_TRUE(WIFEXITED(run.status)) << "the suite died: wait status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), expected.empty() ? 0 : 1)
      << "suite stdout: " << shorten(suite_stdout);

  // The report: every selected scenario ran, and only those.
  const nlohmann::json report = nlohmann::json::parse(read_file(dir.path() / "report.json"));
  std::map<std::string, nlohmann::json> tests;
  for (const auto& suite : report.at("testsuites")) {
    ASSERT_EQ(suite.at("name"), "version_changelog");
    for (const auto& test : suite.at("testsuite"))
      tests.emplace(test.at("name").get<std::string>(), test);
  }
  std::vector<std::string> selected;
  for (const auto& entry : tests)
    selected.push_back(entry.first);
  EXPECT_EQ(selected, row.filter.empty() ? kScenarios : std::vector<std::string>{row.filter});
  for (const auto& entry : expected)
    EXPECT_TRUE(tests.contains(entry.first)) << entry.first << " was expected to fail";

  for (const auto& [name, test] : tests) {
    SCOPED_TRACE("scenario " + name);
    EXPECT_EQ(test.value("result", ""), "COMPLETED");
    const nlohmann::json failures = test.value("failures", nlohmann::json::array());
    const auto want = expected.find(name);
    if (want == expected.end()) {
      EXPECT_TRUE(failures.empty()) << "must pass; failed with " << shorten(failures.dump());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u) << "must fail once; report: " << shorten(test.dump());
    // GoogleTest writes "<file>:<line>\nFailed\n<message>"; the place is the
    // scenario's declaration.
    const std::optional<std::string> decoded =
        report_bytes(failures[0].at("failure").get<std::string>());
    ASSERT_TRUE(decoded) << "failure text not in GoogleTest's byte-escaped form";
    const std::string& text = *decoded;
    const std::string header = test.at("file").get<std::string>() + ":" +
                               std::to_string(test.at("line").get<int>()) + "\nFailed\n";
    ASSERT_TRUE(text.starts_with(header)) << "failure text: " << shorten(text);
    const std::string message = text.substr(header.size());
    if (want->second.exact) {
      EXPECT_TRUE(message == want->second.text) << "message:\n"
                                                << shorten(message) << "\nexpected:\n"
                                                << shorten(want->second.text);
    } else {
      EXPECT_TRUE(message.starts_with(want->second.text) &&
                  message.size() >= want->second.text.size() + want->second.suffix.size() &&
                  message.ends_with(want->second.suffix))
          << "message:\n"
          << shorten(message) << "\nexpected to start with:\n"
          << want->second.text << "\nand end with:\n"
          << want->second.suffix;
    }
  }

  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(context.tmpdir))
    leftovers.push_back(entry.path().string());
  EXPECT_TRUE(leftovers.empty()) << "the suite left " << testing::PrintToString(leftovers);

  if (row.after)
    row.after(context);

  // Anything else the stand-in orphaned and that ended here is reaped.
  int ignored = 0;
  while (::waitpid(-1, &ignored, WNOHANG) > 0) {
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SuiteCheck, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row_info) {
                           return row_info.param.name;
                         });

}  // namespace
