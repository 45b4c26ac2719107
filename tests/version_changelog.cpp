// Integration suite for the version-change notice of `kez`.
//
// Each scenario builds a throw-away home, runs the `kez` executable built next
// to this suite, and judges its exit status, its output, the sentinel it
// leaves and the rows it queued in a perch's spool. A scenario passes by
// returning; a failed check throws a ScenarioFailure whose message names the
// broken expectation, and GoogleTest reports it at the scenario.
//
// The file reads top to bottom: the sixteen scenarios, the vocabulary they
// are written in (declared there), the portable harness that defines it, one
// block per platform (Windows, then POSIX systems) defining the same
// functions, and the entry point. Every check is a `require` call:
// REQUIRE(condition) when the condition as written is the message,
// require(condition, message) when the scenario words it, and a named
// require_... for a check several scenarios share.

// The compiler needs the vocabulary before the scenarios, the reader the
// scenarios first: the file includes itself once here, and that inclusion
// keeps only the vocabulary.
#ifndef VERSION_CHANGELOG_VOCABULARY_ONLY
#define VERSION_CHANGELOG_VOCABULARY_ONLY
#include "version_changelog.cpp"  // NOLINT(bugprone-suspicious-include)
#undef VERSION_CHANGELOG_VOCABULARY_ONLY

namespace {

// ---------------------------------------------------------------------------
// The sixteen scenarios: mismatch emission and step count
// ---------------------------------------------------------------------------

SCENARIO(single_step_mismatch_emits_block) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  require(output.status.success(), fmt::format("exit non-zero: {}", debug_form(output.status)));
  require_silent(output,
                 "Stop hook must produce no stdout (transport changed to spool, "
                 "hotfix-260517-6om); got: {}");
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  require_pieces(body, {"<qmb-version-changelog>", "<old>1.10.9</old>", "<new>1.10.10</new>",
                        "<step_count>1</step_count>"});
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  require(sentinel.has_value(), "sentinel must still exist");
  require(sentinel->contains("1.10.10"),
          fmt::format("sentinel must be rewritten to NEW version; got: {}", plain_form(*sentinel)));
  require_version_record(*sentinel, RUNNING_VERSION);
  require_one_row(frame.home(), "test-kez");
  require_no_row_elsewhere(frame.home(), "test-kez");
}

SCENARIO(multi_step_mismatch_emits_block_with_step_count) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", "1.10.5");
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  require(output.status.success(), fmt::format("exit non-zero: {}", debug_form(output.status)));
  require_silent(output, "Stop hook must produce no stdout (hotfix-260517-6om); got: {}");
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  require(body.contains("<step_count>5</step_count>"),
          fmt::format("expected step_count=5; got: {}", plain_form(body)));
  require_one_row(frame.home(), "test-kez");
  require_no_row_elsewhere(frame.home(), "test-kez");
}

constexpr std::string_view SINGLE_ENTRY_CHANGELOG =
    "# Changelog\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n";
static_assert(SINGLE_ENTRY_CHANGELOG.size() == 59);

SCENARIO(step_count_floors_to_one_when_changelog_missing_new_entry) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_perch(frame.home(), "test-kez");
  write_bytes(frame.home() / "CHANGELOG.md", SINGLE_ENTRY_CHANGELOG);
  write_sentinel(frame.home(), PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  require(output.status.success(), fmt::format("exit non-zero: {}", debug_form(output.status)));
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  require(body.contains("<step_count>1</step_count>"),
          fmt::format("step_count must floor to 1 (defect 1); got: {}", plain_form(body)));
  require(!body.contains("<step_count>0</step_count>"),
          fmt::format("step_count must NEVER render 0 for a real transition; got: {}",
                      plain_form(body)));
  require_eq(version_change_count(frame.home(), "test-kez"), std::int64_t{1},
             "exactly one version-change row expected");
  require_no_row_elsewhere(frame.home(), "test-kez");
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
      require_value(read_sentinel(frame.home()), "the sentinel after the run");
  REQUIRE(sentinel.contains("1.10.10"));
  require_version_record(sentinel, RUNNING_VERSION);
}

SCENARIO(kez_message_lands_on_self_perch_spool) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  REQUIRE(output.status.success());
  const fs::path spool = frame.home() / "kezery" / "test-kez" / "spool.db";
  std::error_code error;
  require(fs::exists(spool, error),
          fmt::format("spool DB must exist at {} (transport regression — hotfix-260517-6om)",
                      escape_path(spool)));
  const std::string body =
      require_body(frame.home(), "test-kez", "version-change message must be in spool");
  require_pieces(body, {"<qmb-version-changelog>", "<old>1.10.9</old>", "<new>1.10.10</new>"});
  require(!has_init_signoff_envelope(body),
          fmt::format("version-change body must not match INIT_SIGNOFF envelope shape: {}",
                      plain_form(body)));
  require_one_row(frame.home(), "test-kez");
  require_no_row_elsewhere(frame.home(), "test-kez");
}

SCENARIO(echo_commune_does_not_spawn_when_version_block_fires) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_live_and_psyche_perches(frame.home(), "test-live");
  write_changelog(frame.home());
  write_sentinel(frame.home(), PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), R"({"session_id":"test-session-live"})");

  require(output.status.success(), fmt::format("exit non-zero: {}", debug_form(output.status)));
  require_silent(output, "Stop hook must produce no stdout (hotfix-260517-6om); got: {}");
  const std::string body = require_body(frame.home(), "test-live",
                                        "expected version-change message in spool (mismatch "
                                        "present + perch resolved + sentinel mismatched)");
  require_pieces(body, {"<qmb-version-changelog>"});
  const fs::path psyche_marker =
      frame.home() / "kezery" / psyche_perch_id("test-live") / ".more-done";
  require(nothing_at(psyche_marker),
          fmt::format(
              ".more-done was created at {} — version-block emission should have early-returned "
              "BEFORE spawn_echo_commune_if_live (REVIEW-FIX #2 broken)",
              escape_path(psyche_marker)));
  for (const fs::path& perch : perch_directories(frame.home())) {
    const fs::path marker = perch / ".more-done";
    require(nothing_at(marker),
            fmt::format(".more-done found at {} — early-return on Emitted is broken",
                        escape_path(marker)));
  }
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  require(sentinel.has_value(), "sentinel must exist");
  require(sentinel->contains("1.10.10"),
          fmt::format("sentinel must be rewritten to NEW version on the mismatch path; got: {}",
                      plain_form(*sentinel)));
  require_version_record(*sentinel, RUNNING_VERSION);
  require_one_row(frame.home(), "test-live");
  require_no_row_elsewhere(frame.home(), "test-live");
}

// ---------------------------------------------------------------------------
// Suppression paths
// ---------------------------------------------------------------------------

SCENARIO(sentinel_equal_no_emit) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", RUNNING_VERSION);
  const std::string before = require_sentinel_before_run(frame.home());
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  REQUIRE(output.status.success());
  require_silent(output, "match must produce no stdout (hotfix-260517-6om); got: {}");
  require_no_version_change_row(frame.home(), "match must not enqueue a version-change row");
  require_sentinel_unchanged(frame.home(), before, "sentinel must be unchanged");
  require_nothing_queued_anywhere(frame.home());
}

SCENARIO(kez_echo_commune_guard_skips_emission) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const std::string before = require_sentinel_before_run(frame.home());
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
  require_nothing_queued_anywhere(frame.home());
}

SCENARIO(no_perch_skips_emission) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_changelog(frame.home());
  write_sentinel(frame.home(), PREVIOUS_VERSION);
  const std::string before = require_sentinel_before_run(frame.home());
  const RunOutput output = run_hook_idle(frame.home(), "{}");

  REQUIRE(output.status.success());
  require_silent(output, "no-perch must produce no stdout; got: {}");
  for (const fs::path& perch : perch_directories(frame.home())) {
    const std::string message =
        fmt::format("no-perch case must not create any version-change spool row (found one at {})",
                    escape_path(perch));
    require_eq(require_judged_rows(perch / "spool.db", message), std::int64_t{0}, message);
  }
  require_sentinel_unchanged(frame.home(), before, "sentinel must be unchanged when perch absent");
}

SCENARIO(stop_hook_active_skips_emission) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "test-kez", PREVIOUS_VERSION);
  const std::string before = require_sentinel_before_run(frame.home());
  const RunOutput output =
      run_hook_idle(frame.home(), R"({"session_id":"test-session","stop_hook_active":true})");

  REQUIRE(output.status.success());
  require_silent(output, "stop_hook_active must produce no stdout; got: {}");
  require_no_version_change_row(
      frame.home(), "stop_hook_active must short-circuit before spool enqueue (Pitfall 4)");
  require_sentinel_unchanged(frame.home(), before, "sentinel must be unchanged");
  require_nothing_queued_anywhere(frame.home());
}

// ---------------------------------------------------------------------------
// First install and malformed sentinel
// ---------------------------------------------------------------------------

SCENARIO(first_install_silent_writes_sentinel) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_perch(frame.home(), "test-kez");
  write_changelog(frame.home());
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);
  const std::string stdout_text = plain_form(output.stdout_capture);
  const std::string stderr_text = plain_form(output.stderr_capture);

  require(output.status.success(),
          fmt::format("exit non-zero: {} stderr={} stdout={}", debug_form(output.status),
                      stderr_text, stdout_text));
  require(
      output.stdout_capture.blank(),
      fmt::format(
          "first-install must produce empty stdout (hotfix-260517-6om); got stdout: {} stderr: {}",
          stdout_text, stderr_text));
  require_eq(require_judged_rows(spool_path(frame.home(), "test-kez"),
                                 "first-install must not enqueue version-change rows"),
             std::int64_t{0}, "first-install must not enqueue version-change rows");
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  require(sentinel.has_value(),
          fmt::format("sentinel must be created; perch dir exists? stderr={} stdout={}",
                      stderr_text, stdout_text));
  require(sentinel->contains("1.10.10"),
          fmt::format("sentinel must contain current version; got: {}", plain_form(*sentinel)));
  require_version_record(*sentinel, RUNNING_VERSION);
  require_nothing_queued_anywhere(frame.home());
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
  require(sentinel.has_value(), "sentinel must be rewritten");
  require(sentinel->contains("1.10.10"),
          fmt::format("sentinel must be silently rewritten to current version; got: {}",
                      plain_form(*sentinel)));
  require(
      !input.garbage || !sentinel->contains(*input.garbage),
      fmt::format("rewritten sentinel must not retain garbage; got: {}", plain_form(*sentinel)));
  require_version_record(*sentinel, RUNNING_VERSION);
  require_nothing_queued_anywhere(frame.home());
}

SCENARIO(malformed_sentinel_treated_as_first_install) {
  for (const MalformedSentinelCase& input : MALFORMED_SENTINEL_CASES) {
    run_malformed_sentinel_case(input);
  }
}

// ---------------------------------------------------------------------------
// version-remind validation and rollback
// ---------------------------------------------------------------------------

SCENARIO(version_remind_missing_arg_exits_nonzero) {
  const ScenarioFrame frame(std::nullopt);
  const RunOutput output = run_version_remind(frame.home(), std::nullopt);

  // A kez that died by a signal crashed: the argument parser did not refuse.
  require(
      !output.status.success() && output.status.code.has_value(),
      fmt::format(
          "missing positional must exit non-zero (the argument parser emitted the exit); got: {}",
          debug_form(output.status)));
  require(!output.stderr_capture.empty(),
          "the argument parser must print usage or an error on stderr");
}

SCENARIO(version_remind_non_semver_exits_1) {
  const ScenarioFrame frame(std::nullopt);
  const RunOutput output = run_version_remind(frame.home(), "not-a-version");
  const std::string stderr_text = plain_form(output.stderr_capture);

  require_eq(output.status.code.value_or(-1), 1,
             fmt::format("non-semver arg must exit 1; stderr={}", stderr_text));
  // Looked for in the whole of stderr, not only the part a message quotes:
  // a refusal may bury the word in long usage text.
  require(output.stderr_capture.mentions_semver(),
          fmt::format("stderr must mention `semver`; got: {}", stderr_text));
  // Anything at the sentinel's path was written by kez, whether or not it
  // reads as a sentinel: a link, a file over 1 MiB, UTF-16.
  require(nothing_at(frame.home() / SENTINEL_FILE),
          "sentinel must not be written on validation failure");
}

SCENARIO(version_remind_rollback_round_trip) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_sentinel(frame.home(), RUNNING_VERSION);
  const RunOutput output = run_version_remind(frame.home(), PREVIOUS_VERSION);

  require(output.status.success(), fmt::format("exit non-zero: {}", debug_form(output.status)));
  const std::optional<std::string> sentinel = read_sentinel(frame.home());
  require(sentinel.has_value(), "sentinel must exist");
  require(sentinel->contains(R"("version":"1.10.9")"),
          fmt::format("sentinel rolled back to 1.10.9; got: {}", plain_form(*sentinel)));
  require_version_record(*sentinel, PREVIOUS_VERSION);
}

// ---------------------------------------------------------------------------
// Block reference
// ---------------------------------------------------------------------------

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

SCENARIO(block_reason_matches_reference_invariants) {
  const ScenarioFrame frame(RUNNING_VERSION);
  write_mismatch_fixture(frame.home(), "reference-perch", PREVIOUS_VERSION);
  const RunOutput output = run_hook_idle(frame.home(), SESSION_PAYLOAD);

  require(output.status.success(),
          fmt::format("kez exited non-zero: {} stderr={}", debug_form(output.status),
                      plain_form(output.stderr_capture)));
  require_silent(output, "Stop hook must produce no stdout (hotfix-260517-6om); got: {}");
  const std::string reason =
      require_body(frame.home(), "reference-perch", "version-change body must be in spool");
  for (const std::string_view marker : REQUIRED_BLOCK_MARKERS) {
    require(reason.contains(marker),
            fmt::format("reason missing required substring: {}\nfull reason:\n{}",
                        debug_form(marker), plain_form(reason)));
  }
  for (const std::string_view slot : TEMPLATE_SLOTS) {
    require(!reason.contains(slot),
            fmt::format(
                "reason contains unsubstituted placeholder {} — fmt::format template regression\n"
                "full reason:\n{}",
                debug_form(slot), plain_form(reason)));
  }
  note_reference_drift(reason);
  require_one_row(frame.home(), "reference-perch");
  require_no_row_elsewhere(frame.home(), "reference-perch");
}

}  // namespace

#endif  // the scenarios

#ifdef VERSION_CHANGELOG_VOCABULARY_ONLY

// ---------------------------------------------------------------------------
// The scenarios' vocabulary
// ---------------------------------------------------------------------------
// Declared here, defined by the harness below. The compiler reads this part
// before the scenarios, through the file's inclusion of itself at the top.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Where = std::source_location;

constexpr std::string_view RUNNING_VERSION = "1.10.10";
constexpr std::string_view PREVIOUS_VERSION = "1.10.9";

constexpr std::string_view SESSION_PAYLOAD = R"({"session_id":"test-session"})";
static_assert(SESSION_PAYLOAD.size() == 29);

/// What every scenario holds for its run: the suite's lock, a fresh fixture
/// home, and the suite's environment pointed at it (CLAUDE_PLUGIN_ROOT too,
/// and QMB_OVERRIDE_PKG_VERSION when a version is given), all released on
/// return and on abort alike.
class ScenarioFrame {
 public:
  explicit ScenarioFrame(std::optional<std::string_view> override_version);
  ScenarioFrame(const ScenarioFrame&) = delete;
  ScenarioFrame& operator=(const ScenarioFrame&) = delete;
  ~ScenarioFrame();

  const fs::path& home() const;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Fixture files. The listening perch `id` of session "test-session"; the
// live perch `id` and its psyche companion; the six-entry changelog; the
// sentinel for `version`, or raw text in its place.
void write_perch(const fs::path& home, std::string_view id);
void write_live_and_psyche_perches(const fs::path& home, std::string_view id);
std::string psyche_perch_id(std::string_view id);
void write_changelog(const fs::path& home);
void write_sentinel(const fs::path& home, std::string_view version);
void write_raw_sentinel(const fs::path& home, std::string_view text);
void write_bytes(const fs::path& path, std::string_view content);
/// The Stop-hook fixture most scenarios share: write_perch(perch_id),
/// write_changelog, write_sentinel(sentinel_version).
void write_mismatch_fixture(const fs::path& home, std::string_view perch_id,
                            std::string_view sentinel_version);

struct ExitStatus;
class CapturedOutput;
struct RunOutput;
class KezCommand;

/// Runs the Stop hook (`kez hook-idle`, running as RUNNING_VERSION) for
/// `home` with `payload` on standard input.
RunOutput run_hook_idle(const fs::path& home, std::string_view payload);
/// Runs `kez version-remind [version]` for `home`.
RunOutput run_version_remind(const fs::path& home, std::optional<std::string_view> version);
/// Runs `command`; `label` names the run in the failure context.
RunOutput run_kez(const KezCommand& command, std::string_view label);
/// The Stop-hook command run_hook_idle runs, for a scenario that changes it.
KezCommand kez_hook_idle_command(const fs::path& home, std::string_view version);
constexpr std::string_view HOOK_IDLE_LABEL = "kez hook-idle subprocess";

// What the scenarios read after a run: the sentinel, the version-change
// rows of perch `id`, the perch directories, and whether anything at all
// is at a path (not even a link).
constexpr std::string_view SENTINEL_FILE = "last-seen-version.json";
std::optional<std::string> read_sentinel(const fs::path& home);
std::int64_t version_change_count(const fs::path& home, std::string_view id,
                                  Where where = Where::current());
fs::path spool_path(const fs::path& home, std::string_view id);
std::vector<fs::path> perch_directories(const fs::path& home, Where where = Where::current());
bool nothing_at(const fs::path& path);

// Texts as messages quote them: plainly, in the diagnostic form, a path.
std::string plain_form(std::string_view bytes);
std::string plain_form(const CapturedOutput& output);
std::string debug_form(std::string_view text);
std::string debug_form(const ExitStatus& status);
std::string escape_path(const fs::path& path);

// The checks. Each fails the scenario with its message, naming the line
// that called it, unless what it checks holds.
[[noreturn]] void fail(const std::string& message, Where where = Where::current());
void require(bool holds, const std::string& message, Where where = Where::current());
void require_condition(bool holds, std::string_view condition, Where where = Where::current());
#define REQUIRE(condition) require_condition((condition), #condition)
template <typename Value>
void require_eq(const Value& left, const Value& right, std::string_view message = {},
                Where where = Where::current());
template <typename Value>
Value require_value(std::optional<Value> value, std::string_view what,
                    Where where = Where::current());
/// `message`'s {} takes the decoded standard output.
void require_silent(const RunOutput& output, std::string_view message,
                    Where where = Where::current());
std::string require_body(const fs::path& home, std::string_view id, std::string_view message,
                         Where where = Where::current());
void require_pieces(const std::string& body, std::initializer_list<std::string_view> pieces,
                    Where where = Where::current());
void require_no_version_change_row(const fs::path& home, std::string_view message,
                                   Where where = Where::current());
std::int64_t require_judged_rows(const fs::path& path, std::string_view message,
                                 Where where = Where::current());
std::string require_sentinel_before_run(const fs::path& home);
void require_sentinel_unchanged(const fs::path& home, const std::string& before,
                                std::string_view message, Where where = Where::current());
// The rules every scenario relies on, checked after its own checks.
void require_version_record(const std::string& sentinel, std::string_view version,
                            Where where = Where::current());
void require_one_row(const fs::path& home, std::string_view id, Where where = Where::current());
void require_no_row_elsewhere(const fs::path& home, std::string_view own_id,
                              Where where = Where::current());
void require_nothing_queued_anywhere(const fs::path& home, Where where = Where::current());

bool has_init_signoff_envelope(std::string_view text);
/// The block reference only advises: a NOTE on stderr, never a failure.
void note_reference_drift(std::string_view block);

// ---------------------------------------------------------------------------
// What a run is and what it returns
// ---------------------------------------------------------------------------

/// How a child ended: with an exit code, or killed by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
};

/// Tells, byte by byte, whether a stream held nothing but Unicode white
/// space, without keeping it: the white space characters are a few fixed
/// UTF-8 sequences of up to three bytes.
class WhiteSpaceScanner {
 public:
  void scan(std::string_view bytes);
  /// True when every character seen was white space and none was left unfinished.
  bool blank() const { return blank_ && partial_.empty(); }

 private:
  static bool is_white_space_sequence(std::string_view sequence);
  static bool is_white_space_prefix(std::string_view prefix);
  void step(unsigned char byte);

  bool blank_ = true;
  std::string partial_;
};

/// Tells whether a stream holds a word, in any ASCII case, anywhere in it,
/// keeping only the few bytes a match may straddle between two pieces. For
/// "semver" ASCII case is full Unicode case: no character outside ASCII
/// lower-cases to one of the letters s, e, m, v or r.
class WordWatch {
 public:
  explicit WordWatch(std::string_view word) : word_(word) {}
  void scan(std::string_view bytes);
  bool found() const { return found_; }

 private:
  std::string_view word_;
  std::string carry_;
  bool found_ = false;
};

/// One output stream of a run: its first and last bytes up to a bound, its
/// real size, and whether all of it was white space.
class CapturedOutput {
 public:
  void append(std::string_view bytes);
  /// Forgets everything, as after a read error.
  void clear() { *this = CapturedOutput{}; }

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// True when the stream held nothing but Unicode white space.
  bool blank() const { return white_space_.blank(); }
  /// True when "semver", in any ASCII case, is anywhere in the stream.
  bool mentions_semver() const { return semver_.found(); }
  /// Bytes written between the head and the tail that were not kept.
  std::uint64_t left_out() const { return size_ - head_.size() - tail_.size(); }
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }

 private:
  std::uint64_t size_ = 0;
  WhiteSpaceScanner white_space_;
  WordWatch semver_{"semver"};
  std::string head_;
  std::string tail_;
};

/// What one run left: how it ended and everything it wrote.
struct RunOutput {
  ExitStatus status;
  CapturedOutput stdout_capture;
  CapturedOutput stderr_capture;
};

/// One change to the child's environment: set to a value, or remove.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

/// The description of one kez run.
class KezCommand {
 public:
  explicit KezCommand(fs::path program) : program_(std::move(program)) {}

  KezCommand& arg(std::string_view argument);
  KezCommand& env(std::string_view name, std::string_view value);
  KezCommand& env_path(std::string_view name, const fs::path& value);
  KezCommand& env_remove(std::string_view name);
  KezCommand& standard_input(std::string_view bytes);

  const fs::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::vector<EnvChange>& env_changes() const { return env_changes_; }
  const std::optional<std::string>& standard_input() const { return standard_input_; }

 private:
  // A later change of a name replaces the earlier one in its place.
  KezCommand& change(std::string_view name, std::optional<std::string> value);

  fs::path program_;
  std::vector<std::string> arguments_;
  std::vector<EnvChange> env_changes_;
  std::optional<std::string> standard_input_;
};

// ---------------------------------------------------------------------------
// How a scenario is declared
// ---------------------------------------------------------------------------

/// One scenario, as its declaration records it.
struct ScenarioDescriptor {
  const char* name;
  void (*run)();
  const char* file;
  int line;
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

}  // namespace

#else  // the harness, after the vocabulary and the scenarios

// ---------------------------------------------------------------------------
// The harness
// ---------------------------------------------------------------------------

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <utf8.h>

#ifdef _WIN32
// Windows 10's calls: explicit handle lists for children, job objects.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

// The bound on one kez run, in seconds. It is a build setting, not an option
// of the suite: every program made from this file links its own value
// (tests/run_bound.cpp.in), so that the suite's own checks link a copy with a
// short bound from the same compiled code instead of compiling it again.
extern "C" const int VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS;

// Where macOS differs from Linux: no pipe2, no /proc, environ undeclared.
#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc.h>
#include <sys/proc_info.h>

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
#endif

namespace {

// ---------------------------------------------------------------------------
// What each platform defines
// ---------------------------------------------------------------------------
// The portable harness below calls these; the block per platform at the end
// of the file defines each of them for Windows and for POSIX systems.

struct SentSignal;
struct RunRecord;
struct ChildRun;

/// The path this program was started from.
fs::path own_executable_path(std::error_code& error);
/// A path as UTF-8, as SQLite and the child's environment take it.
std::string utf8_path(const fs::path& path);
/// "SIGTERM", or "signal N" for one without a name.
std::string signal_name(int signal);

/// Marks a scenario as running, or ends the suite when a stop came first.
void begin_interruptible_scenario();
/// Marks the scenario as over, and ends the suite when a stop came meanwhile.
void end_interruptible_scenario();
/// The signals kez's processes sent since the last call.
std::vector<SentSignal> take_signals_from_kez();

std::optional<std::string> read_env(const char* name);
/// Sets or removes `name`; fails with the system's error when it refuses.
void change_env(const char* name, const std::optional<std::string>& value);
/// change_env for putting a saved value back, which cannot be refused.
void restore_env(const char* name, const std::optional<std::string>& value) noexcept;

#ifdef _WIN32
constexpr std::string_view EXECUTABLE_SUFFIX = ".exe";

/// Windows removes a fixture home by its path alone.
struct FolderIdentity {};
#else
constexpr std::string_view EXECUTABLE_SUFFIX;

/// The folder a fixture home was made as, to know it again after kez ran:
/// kez may move it and put a link or anything else at its path.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
#endif

/// The system's temporary directory; fails naming it when it is unusable.
fs::path temporary_directory();
/// A new fixture home in `temporary`, and what to know it again by.
fs::path make_fixture_directory(const fs::path& temporary, FolderIdentity& identity);
/// Deletes the fixture home at `path`; returns what could not be removed.
std::optional<std::string> remove_fixture_directory(const fs::path& path,
                                                    const FolderIdentity& identity) noexcept;

std::optional<std::string> read_bytes(const fs::path& path);

/// Runs one kez child to its end, within the run's bound.
ChildRun run_child(const KezCommand& command, std::string_view label, RunRecord& record);

/// Why the spool at `path` is not opened, or nothing when it may be.
std::optional<std::string> spool_refusal(const fs::path& path);
/// The sentinel as the context shows it.
std::string describe_sentinel(const fs::path& path);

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

/// Aborts the running scenario with `message`, naming `where` as the check.
[[noreturn]] void fail(const std::string& message, Where where) {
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

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Characters that print as nothing, print like a plain space, or only change
// how their neighbours print: format characters (soft hyphen, zero-width
// spaces and joiners, bidi controls, the Arabic letter mark, Mongolian vowel
// separator, tag characters...), variation selectors, Hangul fillers, the
// combining grapheme joiner, Khmer inherent vowels, the Braille blank,
// non-characters, and every white space but the space itself. Two texts that
// differ only in them look equal on a terminal.
constexpr std::array<CodePointRange, 30> INVISIBLE_CHARACTERS{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
}};

bool is_invisible(char32_t c) {
  const bool non_character = (c & 0xFFFE) == 0xFFFE;
  return non_character ||
         std::ranges::any_of(INVISIBLE_CHARACTERS, [c](const CodePointRange& range) {
           return c >= range.first && c <= range.last;
         });
}

/// `text` with backslashes, control and invisible characters escaped; with
/// `quoting`, also double quotes.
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
        if (is_control(c) || is_invisible(c)) {
          escaped += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          escaped.append(start, it);
        }
    }
  }
  return escaped;
}

/// Decoded `bytes` with NUL, terminal escapes and every other control
/// character but line feed and tab escaped, so that quoted output can neither
/// cut a report short nor drive the terminal; everything else as it is.
std::string escape_controls(std::string_view bytes) {
  const std::string valid = decode_lossy(bytes);
  std::string escaped;
  auto it = valid.begin();
  while (it != valid.end()) {
    const auto start = it;
    const auto c = static_cast<char32_t>(utf8::next(it, valid.end()));
    if (c == U'\n' || c == U'\t' || !is_control(c)) {
      escaped.append(start, it);
    } else if (c == U'\0') {
      escaped += "\\0";
    } else if (c == U'\r') {
      escaped += "\\r";
    } else {
      escaped += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return escaped;
}

// A quoted text keeps its first and last parts: a sanitizer report names the
// faulty frames near its start and sums up near its end.
constexpr std::size_t QUOTED_HEAD_BYTES = 4096;
constexpr std::size_t QUOTED_TAIL_BYTES = 4096;

/// What stands for the middle of a text that was cut.
std::string left_out_marker(std::uint64_t bytes) {
  return fmt::format("[... {} bytes left out ...]", bytes);
}

/// A bounded view of a long text: its head, how many bytes were left out,
/// and its tail. A text within the bound is all head.
struct Excerpt {
  std::string_view head;
  std::size_t left_out = 0;
  std::string_view tail;
};

bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

/// Cuts `text` to about `head_bytes` from its start and `tail_bytes` from its
/// end, at line ends where there is one near, and never inside a character.
Excerpt excerpt(std::string_view text, std::size_t head_bytes, std::size_t tail_bytes) {
  if (text.size() <= head_bytes + tail_bytes)
    return {text, 0, {}};
  const auto is_continuation = [&](std::size_t i) {
    return i < text.size() && is_utf8_continuation(text[i]);
  };
  std::size_t head_end = head_bytes;
  if (const std::size_t line_end =
          head_bytes == 0 ? std::string_view::npos : text.rfind('\n', head_bytes - 1);
      line_end != std::string_view::npos && line_end >= head_bytes / 2) {
    head_end = line_end + 1;
  }
  while (head_end > 0 && is_continuation(head_end))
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

/// A text as a message quotes it plainly: decoded, controls escaped (line
/// feeds and tabs kept), and a long one cut in the middle, saying how much.
std::string plain_form(std::string_view bytes) {
  const std::string text = decode_lossy(bytes);
  const Excerpt cut = excerpt(text, QUOTED_HEAD_BYTES, QUOTED_TAIL_BYTES);
  if (cut.left_out == 0)
    return escape_controls(text);
  return escape_controls(cut.head) + left_out_marker(cut.left_out) + escape_controls(cut.tail);
}

/// The diagnostic form of a text: in double quotes, with quotes, backslashes,
/// control and invisible characters escaped, so that white space and
/// invisible bytes show in a failure message. A long text keeps its first
/// and last parts, each quoted, with the size of the middle between them.
std::string debug_form(std::string_view text) {
  const Excerpt cut = excerpt(text, QUOTED_HEAD_BYTES, QUOTED_TAIL_BYTES);
  if (cut.left_out == 0)
    return "\"" + escape_text(text, true) + "\"";
  return fmt::format(R"("{}" {} "{}")", escape_text(cut.head, true), left_out_marker(cut.left_out),
                     escape_text(cut.tail, true));
}

std::string debug_form(std::int64_t value) {
  return std::to_string(value);
}
std::string debug_form(int value) {
  return std::to_string(value);
}

/// The one rendering of an exit status, used in every message.
std::string debug_form(const ExitStatus& status) {
  if (status.code)
    return fmt::format("ExitStatus(code: {})", *status.code);
  if (status.signal)
    return fmt::format("ExitStatus(signal: {} ({}))", *status.signal, signal_name(*status.signal));
  return "ExitStatus(unknown)";
}

/// Fails with the equality report unless `left == right`.
template <typename Value>
void require_eq(const Value& left, const Value& right, std::string_view message, Where where) {
  if (left == right)
    return;
  std::string report = "assertion `left == right` failed";
  if (!message.empty())
    report += fmt::format(": {}", message);
  report += fmt::format("\n  left: {}\n right: {}", debug_form(left), debug_form(right));
  fail(report, where);
}

/// Fails with `message` unless `holds`: a check the scenario words itself.
void require(bool holds, const std::string& message, Where where) {
  if (!holds)
    fail(message, where);
}

/// Fails with "assertion failed: " and the condition as written.
void require_condition(bool holds, std::string_view condition, Where where) {
  if (!holds)
    fail(fmt::format("assertion failed: {}", condition), where);
}

/// The value of `value`; a scenario that has no message of its own for a
/// missing value fails with this generic one.
template <typename Value>
Value require_value(std::optional<Value> value, std::string_view what, Where where) {
  if (!value)
    fail(fmt::format("expected {}, found nothing", what), where);
  return std::move(*value);
}

// ---------------------------------------------------------------------------
// Captured output
// ---------------------------------------------------------------------------

void WhiteSpaceScanner::scan(std::string_view bytes) {
  for (const char byte : bytes) {
    if (!blank_)
      return;
    step(static_cast<unsigned char>(byte));
  }
}

bool WhiteSpaceScanner::is_white_space_sequence(std::string_view sequence) {
  static constexpr std::array<std::string_view, 18> SEQUENCES{
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
  };
  return sequence == "\u3000" || std::ranges::find(SEQUENCES, sequence) != SEQUENCES.end();
}

bool WhiteSpaceScanner::is_white_space_prefix(std::string_view prefix) {
  static constexpr std::array<std::string_view, 6> FIRST_OF_EACH_LEAD{"\u0085", "\u00A0", "\u1680",
                                                                      "\u2000", "\u205F", "\u3000"};
  return std::ranges::any_of(
      FIRST_OF_EACH_LEAD, [prefix](std::string_view whole) { return whole.starts_with(prefix); });
}

void WhiteSpaceScanner::step(unsigned char byte) {
  if (partial_.empty()) {
    if ((byte >= 0x09 && byte <= 0x0D) || byte == 0x20)
      return;
    if (byte != 0xC2 && byte != 0xE1 && byte != 0xE2 && byte != 0xE3) {
      blank_ = false;
      return;
    }
    partial_.push_back(static_cast<char>(byte));
    return;
  }
  partial_.push_back(static_cast<char>(byte));
  const std::size_t length = static_cast<unsigned char>(partial_[0]) == 0xC2 ? 2 : 3;
  if (partial_.size() < length) {
    blank_ = is_white_space_prefix(partial_);
    return;
  }
  blank_ = is_white_space_sequence(partial_);
  partial_.clear();
}

void WordWatch::scan(std::string_view bytes) {
  if (found_)
    return;
  std::string window = carry_;
  window.reserve(carry_.size() + bytes.size());
  for (const char c : bytes)
    window += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  found_ = window.contains(word_);
  const std::size_t kept = std::min(window.size(), word_.size() - 1);
  carry_ = window.substr(window.size() - kept);
}

// What a run's output stream keeps: as much as a message or the failure
// context quotes, so that memory stays small whatever kez writes.
constexpr std::size_t HELD_HEAD_BYTES = QUOTED_HEAD_BYTES;
constexpr std::size_t HELD_TAIL_BYTES = QUOTED_TAIL_BYTES;

void CapturedOutput::append(std::string_view bytes) {
  size_ += bytes.size();
  white_space_.scan(bytes);
  semver_.scan(bytes);
  const std::size_t to_head = std::min(bytes.size(), HELD_HEAD_BYTES - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.size() >= HELD_TAIL_BYTES) {
    tail_.assign(bytes.substr(bytes.size() - HELD_TAIL_BYTES));
  } else {
    tail_.append(bytes);
    if (tail_.size() > HELD_TAIL_BYTES)
      tail_.erase(0, tail_.size() - HELD_TAIL_BYTES);
  }
}

/// The head and the tail of `output` trimmed to whole characters where they
/// meet the part left out, and how many bytes that part then has.
struct HeldParts {
  std::string_view head;
  std::uint64_t left_out;
  std::string_view tail;
};

HeldParts held_parts(const CapturedOutput& output) {
  std::string_view head = output.head();
  std::string_view tail = output.tail();
  if (output.left_out() == 0)
    return {head, 0, tail};
  std::uint64_t left_out = output.left_out();
  // An unfinished character at the end of the head goes to the part left out.
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const auto lead = static_cast<unsigned char>(head[head.size() - back]);
    if ((lead & 0xC0) == 0x80)
      continue;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    if (length > back) {
      head.remove_suffix(back);
      left_out += back;
    }
    break;
  }
  while (!tail.empty() && is_utf8_continuation(tail.front())) {
    tail.remove_prefix(1);
    ++left_out;
  }
  return {head, left_out, tail};
}

/// The output as text (for the frame's unit checks): decoded, whole when it was held whole,
/// otherwise its head and tail around the marker of the part left out.
[[maybe_unused]] std::string text_of(const CapturedOutput& output) {
  const HeldParts parts = held_parts(output);
  if (parts.left_out == 0)
    return decode_lossy(output.head() + output.tail());
  return decode_lossy(parts.head) + left_out_marker(parts.left_out) + decode_lossy(parts.tail);
}

/// The output as a message quotes it plainly (see plain_form).
std::string plain_form(const CapturedOutput& output) {
  const HeldParts parts = held_parts(output);
  if (parts.left_out == 0)
    return plain_form(output.head() + output.tail());
  return escape_controls(parts.head) + left_out_marker(parts.left_out) +
         escape_controls(parts.tail);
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
  CapturedOutput stderr_output;
};

/// Everything the failure context of one scenario is drawn from. Filled while
/// the scenario runs; shown only when it fails.
struct ScenarioRecord {
  std::deque<RunRecord> runs;       // a deque: a run's record is filled in after it is added
  std::optional<std::string> home;  // the fixture home as the failure left it
  std::vector<std::string> missing_pieces;
};

/// The fixture home at `path` as text: its files, the sentinel and the
/// version-change rows of every spool. Never fails.
std::string describe_home(const fs::path& path) noexcept;

// ---------------------------------------------------------------------------
// What the sections share while the suite runs
// ---------------------------------------------------------------------------

/// Thrown inside a scenario when a stop signal arrived. Not a std::exception,
/// so that no check mistakes it for a failure.
struct SuiteInterrupted {
  int signal;
};

/// A signal that kez, or a process it started, sent to the suite.
struct SentSignal {
  int signal;
  pid_t sender;
  std::optional<std::string> sender_name;  // nothing when the sender had ended
};

struct InterruptState {
  std::mutex mutex;
  bool scenario_running = false;  // guarded by mutex
  std::atomic<int> pending{0};
#ifdef _WIN32
  // Set once a stop is pending; a kez run's wait watches it. Made once and
  // never closed: the console handler may use it until the process ends.
  HANDLE wake = nullptr;
  // Guarded by mutex: the job object of the running kez run, if any.
  HANDLE kez_job = nullptr;
  // Stays empty: nothing tells who raised a console event.
  std::vector<SentSignal> from_kez;
#else
  // Becomes readable once a signal is pending; a kez run's poll watches it.
  int wake_read = -1;
  int wake_write = -1;
  // The signals the watcher takes; empty until it is installed.
  sigset_t watched{};
#ifdef __APPLE__
  // Each taken signal's siginfo_t, written by its handler on the watcher
  // thread; a record with no signal number asks the watcher to confirm that
  // it took everything sent so far (take_pending_signals).
  int signals_read = -1;
  int signals_write = -1;
  std::mutex confirm_mutex;
  std::condition_variable confirmed;
  std::uint64_t confirmations_asked = 0;  // guarded by confirm_mutex
  std::uint64_t confirmations_given = 0;  // guarded by confirm_mutex
#endif
  std::array<bool, NSIG> ignored_at_start{};
  // Guarded by mutex: the kez processes of the running scenario (each the
  // leader of its own group), and what they and theirs sent.
  std::vector<pid_t> kez_pids;
  std::vector<SentSignal> from_kez;
#endif
};

/// The suite's only lock. It serialises every change to the process
/// environment, every write into a fixture home and every kez child.
struct SuiteLock {
  std::mutex mutex;
  // Set when a scenario released the lock by failing. It changes nothing: the
  // next scenario takes the lock as usual.
  std::atomic<bool> abandoned{false};
};

/// The state one run of the suite shares between its sections and threads:
/// the record of the running scenario, a stop by the user and signals from
/// kez, and the lock. There is one per process, since signals (and, on
/// Windows, console events) arrive per process; it lives as long as the
/// process does, so that a watcher thread never outlives it.
class SuiteState {
 public:
  SuiteState() = default;
  SuiteState(const SuiteState&) = delete;
  SuiteState& operator=(const SuiteState&) = delete;

  // The record of the running scenario, if any. Only the scenario's own
  // thread touches it.
  ScenarioRecord* record = nullptr;
  InterruptState interrupt;
  SuiteLock lock;
};

SuiteState& suite_state() {
  static SuiteState state;
  return state;
}

InterruptState& interrupt_state() {
  return suite_state().interrupt;
}

/// Makes `record` the current one for as long as this lives.
class RecordScope {
 public:
  explicit RecordScope(ScenarioRecord& record)
      : previous_(std::exchange(suite_state().record, &record)) {}
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;
  ~RecordScope() { suite_state().record = previous_; }

 private:
  ScenarioRecord* previous_;
};

/// Records the expected pieces a block lacked, for a message that quotes only the block.
void note_missing_pieces(std::vector<std::string> pieces) {
  if (ScenarioRecord* record = suite_state().record; record != nullptr)
    record->missing_pieces = std::move(pieces);
}

/// Aborts the running scenario when a stop signal is pending.
void throw_if_interrupted() {
  if (const int signal = interrupt_state().pending.load(); signal != 0)
    throw SuiteInterrupted{signal};
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

/// Pass, or fail with the scenario's message.
struct ScenarioOutcome {
  bool passed;
  std::string message;
  std::optional<std::source_location> where;  // the failed check, when one failed
};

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

/// Holds the suite's lock for one scenario (or one case of it).
class EnvLockHolder {
 public:
  EnvLockHolder() : lock_(suite_state().lock.mutex) {}
  EnvLockHolder(const EnvLockHolder&) = delete;
  EnvLockHolder& operator=(const EnvLockHolder&) = delete;
  ~EnvLockHolder() {
    if (std::uncaught_exceptions() > exceptions_at_start_)
      suite_state().lock.abandoned = true;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_start_ = std::uncaught_exceptions();
};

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
      change_env("QMB_HOME", utf8_path(home));
      change_env("CLAUDE_PLUGIN_ROOT", utf8_path(plugin_root));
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
    restore_env("QMB_HOME", previous_home_);
    restore_env("CLAUDE_PLUGIN_ROOT", previous_plugin_root_);
    restore_env("QMB_OVERRIDE_PKG_VERSION", previous_override_);
  }

  std::optional<std::string> previous_home_;
  std::optional<std::string> previous_plugin_root_;
  std::optional<std::string> previous_override_;
};

// ---------------------------------------------------------------------------
// Fixture home and fixture files
// ---------------------------------------------------------------------------

/// A new, empty, uniquely named directory in the system's temporary
/// directory, deleted with everything in it when its owner ends. Ended by a
/// failure, it first leaves its description in the scenario's record.
class FixtureHome {
 public:
  FixtureHome() { path_ = make_fixture_directory(temporary_directory(), identity_); }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;
  ~FixtureHome() {
    const bool failing = std::uncaught_exceptions() > exceptions_at_start_;
    if (failing && suite_state().record != nullptr && interrupt_state().pending.load() == 0)
      suite_state().record->home = describe_home(path_);
    // Nothing fails a scenario here, but a home left behind is named.
    const std::optional<std::string> error = remove_fixture_directory(path_, identity_);
    if (error) {
      std::cerr << fmt::format("version_changelog: could not remove the fixture home {}: {}\n",
                               escape_path(path_), *error);
    }
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  FolderIdentity identity_;
  int exceptions_at_start_ = std::uncaught_exceptions();
};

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

// More than any fixture file holds; a larger one is not read at all.
constexpr std::size_t FIXTURE_READ_LIMIT = std::size_t{1} << 20;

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

/// What a scenario's frame holds. Members are built lock, home, guard and
/// so released guard, home, lock, on return and on abort alike.
struct ScenarioFrame::Held {
  explicit Held(std::optional<std::string_view> override_version)
      : guard(home.path(), home.path(), override_version) {}

  EnvLockHolder lock;
  FixtureHome home;
  EnvGuard guard;
};

ScenarioFrame::ScenarioFrame(std::optional<std::string_view> override_version)
    : held_(std::make_unique<Held>(override_version)) {}

ScenarioFrame::~ScenarioFrame() = default;

const fs::path& ScenarioFrame::home() const {
  return held_->home.path();
}

// ---------------------------------------------------------------------------
// Running kez
// ---------------------------------------------------------------------------

KezCommand& KezCommand::arg(std::string_view argument) {
  arguments_.emplace_back(argument);
  return *this;
}

KezCommand& KezCommand::env(std::string_view name, std::string_view value) {
  return change(name, std::string(value));
}

KezCommand& KezCommand::env_path(std::string_view name, const fs::path& value) {
  return change(name, utf8_path(value));
}

KezCommand& KezCommand::env_remove(std::string_view name) {
  return change(name, std::nullopt);
}

KezCommand& KezCommand::standard_input(std::string_view bytes) {
  standard_input_ = std::string(bytes);
  return *this;
}

KezCommand& KezCommand::change(std::string_view name, std::optional<std::string> value) {
  const auto same_name = [&](const EnvChange& entry) { return entry.name == name; };
  const auto existing = std::ranges::find_if(env_changes_, same_name);
  if (existing != env_changes_.end()) {
    existing->value = std::move(value);
  } else {
    env_changes_.push_back({std::string(name), std::move(value)});
  }
  return *this;
}

constexpr std::string_view VERSION_REMIND_LABEL = "kez version-remind subprocess";

fs::path suite_directory() {
  std::error_code error;
  const fs::path self = own_executable_path(error);
  return error ? fs::path{} : self.parent_path();
}

/// A command for the kez executable next to this suite, with nothing set yet.
KezCommand kez_command() {
  const fs::path program = suite_directory() / fmt::format("kez{}", EXECUTABLE_SUFFIX);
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

// How long ending a run's processes may take: SIGKILL works at once unless a
// process is stuck in the kernel, which the suite does not wait out.
constexpr std::chrono::seconds END_PROCESSES_BOUND{5};

/// A process that was still running when its kez run ended.
struct StrayProcess {
  pid_t pid;
  std::string name;
};

const std::chrono::seconds RUN_TIMEOUT{VERSION_CHANGELOG_RUN_TIMEOUT_SECONDS};

/// A record of the run of `command`, added to the current scenario's record.
RunRecord& record_run(const KezCommand& command, std::string_view label, RunRecord& scratch) {
  RunRecord& record = suite_state().record != nullptr ? suite_state().record->runs.emplace_back()
                                                      : (scratch = RunRecord{});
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

/// A finished run, and what it left that its scenario must not pass with.
struct ChildRun {
  RunOutput output;
  std::vector<StrayProcess> strays;
};

// At most this many processes or signals are named in one message.
constexpr std::size_t NAMED_LIMIT = 10;

/// "first, second, and 3 more", naming at most NAMED_LIMIT of `items`.
template <typename Item, typename Name>
std::string name_list(const std::vector<Item>& items, Name name) {
  std::string list;
  for (std::size_t i = 0; i < items.size() && i < NAMED_LIMIT; ++i)
    list += (i == 0 ? "" : ", ") + name(items[i]);
  if (items.size() > NAMED_LIMIT)
    list += fmt::format(", and {} more", items.size() - NAMED_LIMIT);
  return list;
}

/// Fails with `label` when kez's processes signalled the suite or outlived kez.
void require_run_kept_to_itself(std::string_view label, const std::vector<SentSignal>& signals,
                                const std::vector<StrayProcess>& strays) {
  if (!signals.empty()) {
    fail(fmt::format("{}: {}", label, name_list(signals, [](const SentSignal& sent) {
                       return fmt::format(
                           "{} sent to the suite by pid {} {}", signal_name(sent.signal),
                           sent.sender,
                           sent.sender_name ? debug_form(*sent.sender_name) : "(ended since)");
                     })));
  }
  if (!strays.empty()) {
    fail(fmt::format(
        "{}: left {} running after it ended, now killed: {}", label,
        strays.size() == 1 ? std::string("1 process") : fmt::format("{} processes", strays.size()),
        name_list(strays, [](const StrayProcess& stray) {
          return fmt::format("{} {}", stray.pid, debug_form(stray.name));
        })));
  }
}

/// Runs the command to completion and captures its exit status and output.
/// Fails with `label` when the child cannot be started or waited for, when
/// it outlives RUN_TIMEOUT, when it or a process it started signalled the
/// suite, or when processes it started outlived it. Every process it started
/// has ended when this returns or fails. A pending stop signal ends the run
/// the same way, by SuiteInterrupted.
RunOutput run_kez(const KezCommand& command, std::string_view label) {
  throw_if_interrupted();
  RunRecord scratch;
  RunRecord& record = record_run(command, label, scratch);
  try {
    ChildRun run = run_child(command, label, record);
    record.ending = debug_form(run.output.status);
    record.stderr_output = run.output.stderr_capture;
    throw_if_interrupted();
    require_run_kept_to_itself(label, take_signals_from_kez(), run.strays);
    return std::move(run.output);
  } catch (const ScenarioFailure& failure) {
    if (record.ending == "did not finish")
      record.ending = fmt::format("did not finish: {}", failure.what());
    throw;
  } catch (const SuiteInterrupted&) {
    record.ending = "interrupted";
    throw;
  }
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

// A spool is kez's file, so a query on it may never end by itself: a view
// over an endless recursive query is a few valid bytes. Every query the
// suite runs on one therefore stops at the run bound, on the user's stop,
// after more steps of SQLite's virtual machine than a spool of a few rows
// ever needs (so that the rows it walks through, and the temporary files an
// endless sort fills, stay bounded), and at a value larger than any block
// (SQLite refuses to load it).
constexpr int PROBE_VALUE_LIMIT = 1 << 24;
// How often, in SQLite's virtual machine steps, a query looks at its bound.
constexpr int PROBE_CHECK_INTERVAL = 1000;
constexpr std::uint64_t PROBE_STEP_LIMIT = 200'000'000;
// SQLite's memory in the suite's process: its only use is these queries.
constexpr std::int64_t PROBE_HEAP_LIMIT = std::int64_t{64} << 20;
// How long a spool that another process holds locked is waited for.
constexpr std::chrono::milliseconds SPOOL_BUSY_TIMEOUT{5000};

/// Why a bounded query stopped before its answer.
enum class ProbeStop { None, TimedOut, TooManySteps, Interrupted };

/// The bound of the queries on one connection: a deadline at the run bound
/// and the user's stop, looked at while SQLite works and while it waits for
/// a lock. Lives at one address while the connection does.
class ProbeBound {
 public:
  explicit ProbeBound(std::chrono::steady_clock::duration limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}
  ProbeBound(const ProbeBound&) = delete;
  ProbeBound& operator=(const ProbeBound&) = delete;

  void watch(sqlite3* connection) {
    ::sqlite3_progress_handler(connection, PROBE_CHECK_INTERVAL, &ProbeBound::on_progress, this);
    ::sqlite3_busy_handler(connection, &ProbeBound::on_busy, this);
    ::sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, PROBE_VALUE_LIMIT);
    ::sqlite3_hard_heap_limit64(PROBE_HEAP_LIMIT);
  }
  ProbeStop stop() const { return stop_; }

 private:
  bool should_stop() {
    if (interrupt_state().pending.load() != 0) {
      stop_ = ProbeStop::Interrupted;
    } else if (std::chrono::steady_clock::now() >= deadline_) {
      stop_ = ProbeStop::TimedOut;
    }
    return stop_ != ProbeStop::None;
  }
  static int on_progress(void* self) {
    auto* bound = static_cast<ProbeBound*>(self);
    bound->steps_ += PROBE_CHECK_INTERVAL;
    if (bound->steps_ > PROBE_STEP_LIMIT && bound->stop_ == ProbeStop::None)
      bound->stop_ = ProbeStop::TooManySteps;
    return bound->should_stop() ? 1 : 0;
  }
  static int on_busy(void* self, int attempt) {
    auto* bound = static_cast<ProbeBound*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0)
      bound->busy_since_ = now;
    if (bound->should_stop() || now - bound->busy_since_ >= SPOOL_BUSY_TIMEOUT)
      return 0;
    ::sqlite3_sleep(10);
    return 1;
  }

  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point busy_since_{};
  std::uint64_t steps_ = 0;
  ProbeStop stop_ = ProbeStop::None;
};

/// One spool opened for the suite's queries, each bounded by its ProbeBound.
struct BoundedSpool {
  explicit BoundedSpool(std::chrono::steady_clock::duration limit) : bound(limit) {}
  BoundedSpool(const BoundedSpool&) = delete;
  BoundedSpool& operator=(const BoundedSpool&) = delete;

  ProbeBound bound;  // declared first: the connection that calls it closes before it goes
  SqliteConnection connection;
};

/// Opens the database at `path` with `flags` into `spool`, bounded; false
/// when SQLite cannot open it.
bool open_bounded(BoundedSpool& spool, const fs::path& path, int flags) {
  sqlite3* handle = nullptr;
  const int opened = ::sqlite3_open_v2(utf8_path(path).c_str(), &handle, flags, nullptr);
  spool.connection.reset(handle);  // SQLite hands out a handle even when opening fails
  if (opened != SQLITE_OK)
    return false;
  spool.bound.watch(handle);
  return true;
}

/// Prepares and steps `sql` on `spool`. Nothing when the statement failed
/// (the caller folds that into its answer); the statement, on a row or at
/// its end. A query stopped by its bound fails the scenario saying so, and
/// one stopped by the user's stop ends it as any stop does.
struct SteppedStatement {
  std::unique_ptr<sqlite3_stmt, SqliteFinalizer> statement;
  bool row = false;
};

/// Fails, or ends the scenario, when the last call on `spool` was stopped
/// by its bound; `path` names the spool.
void require_within_bound(const BoundedSpool& spool, int result, const fs::path& path,
                          Where where) {
  switch (spool.bound.stop()) {
    case ProbeStop::Interrupted:
      throw_if_interrupted();
      return;
    case ProbeStop::TimedOut:
      fail(fmt::format("the spool {} gave no answer within {} s; the query was stopped",
                       escape_path(path), RUN_TIMEOUT.count()),
           where);
    case ProbeStop::TooManySteps:
      fail(fmt::format("the spool {} gave no answer within {} query steps; the query was stopped",
                       escape_path(path), PROBE_STEP_LIMIT),
           where);
    case ProbeStop::None:
      break;
  }
  if (result == SQLITE_NOMEM) {
    fail(fmt::format("the spool {} needs more than {} bytes of memory to answer; the query was "
                     "stopped",
                     escape_path(path), PROBE_HEAP_LIMIT),
         where);
  }
  if (result == SQLITE_TOOBIG) {
    fail(fmt::format("the spool {} holds a value over {} bytes; the query was stopped",
                     escape_path(path), PROBE_VALUE_LIMIT),
         where);
  }
}

std::optional<SteppedStatement> step_bounded(const BoundedSpool& spool, const char* sql,
                                             const fs::path& path, Where where) {
  sqlite3_stmt* prepared = nullptr;
  const int prepare_result =
      ::sqlite3_prepare_v2(spool.connection.get(), sql, -1, &prepared, nullptr);
  SteppedStatement stepped{std::unique_ptr<sqlite3_stmt, SqliteFinalizer>(prepared), false};
  if (prepare_result != SQLITE_OK) {
    require_within_bound(spool, prepare_result, path, where);
    return std::nullopt;
  }
  const int step_result = ::sqlite3_step(stepped.statement.get());
  if (step_result != SQLITE_ROW && step_result != SQLITE_DONE) {
    require_within_bound(spool, step_result, path, where);
    return std::nullopt;
  }
  stepped.row = step_result == SQLITE_ROW;
  return stepped;
}

/// The spool of perch `id`, open and bounded, or nothing when there is no
/// such file or it cannot be opened. A missing spool is never created.
std::unique_ptr<BoundedSpool> open_spool(const fs::path& path) {
  if (spool_refusal(path))
    return nullptr;
  auto spool = std::make_unique<BoundedSpool>(RUN_TIMEOUT);
  if (!open_bounded(
          *spool, path,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX))
    return nullptr;
  return spool;
}

fs::path spool_path(const fs::path& home, std::string_view id) {
  return home / "kezery" / id / "spool.db";
}

/// The body of the newest version-change row of perch `id`, or nothing.
std::optional<std::string> latest_version_change_body(const fs::path& home, std::string_view id,
                                                      Where where = Where::current()) {
  const fs::path path = spool_path(home, id);
  const std::unique_ptr<BoundedSpool> spool = open_spool(path);
  if (!spool)
    return std::nullopt;
  const std::optional<SteppedStatement> query =
      step_bounded(*spool,
                   "SELECT body FROM messages WHERE from_id = 'version-change' "
                   "ORDER BY id DESC LIMIT 1",
                   path, where);
  if (!query || !query->row || ::sqlite3_column_type(query->statement.get(), 0) != SQLITE_TEXT)
    return std::nullopt;
  const auto* text =
      reinterpret_cast<const char*>(::sqlite3_column_text(query->statement.get(), 0));
  std::string body(text,
                   static_cast<std::size_t>(::sqlite3_column_bytes(query->statement.get(), 0)));
  if (!utf8::is_valid(body.begin(), body.end()))
    return std::nullopt;
  return body;
}

/// The number of version-change rows in the spool at `path`, or 0.
std::int64_t version_change_count_at(const fs::path& path, Where where = Where::current()) {
  const std::unique_ptr<BoundedSpool> spool = open_spool(path);
  if (!spool)
    return 0;
  const std::optional<SteppedStatement> query = step_bounded(
      *spool, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'", path, where);
  if (!query || !query->row)
    return 0;
  return ::sqlite3_column_int64(query->statement.get(), 0);
}

/// The number of version-change rows of perch `id`, or 0.
std::int64_t version_change_count(const fs::path& home, std::string_view id, Where where) {
  return version_change_count_at(spool_path(home, id), where);
}

/// What a check that wants no row finds at a spool's path: the rows, or,
/// when something is there that cannot be read as a spool, why. Absence is
/// judged by presence: only a path where the system reports nothing, or a
/// database without a `messages` table, holds no row for certain.
struct RowsFound {
  std::int64_t rows = 0;
  std::optional<std::string> unreadable;

  bool none() const { return rows == 0 && !unreadable; }
};

RowsFound rows_found_at(const fs::path& path, Where where) {
  if (nothing_at(path))
    return {};
  if (std::optional<std::string> refusal = spool_refusal(path))
    return {0, std::move(refusal)};
  const std::unique_ptr<BoundedSpool> spool = open_spool(path);
  if (!spool)
    return {0, std::string("SQLite cannot open it")};
  const auto error = [&] { return std::string(::sqlite3_errmsg(spool->connection.get())); };
  const std::optional<SteppedStatement> table = step_bounded(
      *spool, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'messages' COLLATE NOCASE", path,
      where);
  if (!table || !table->row)
    return {0, error()};
  if (::sqlite3_column_int64(table->statement.get(), 0) == 0)
    return {};
  const std::optional<SteppedStatement> query = step_bounded(
      *spool, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'", path, where);
  if (!query || !query->row)
    return {0, error()};
  return {::sqlite3_column_int64(query->statement.get(), 0), std::nullopt};
}

/// Fails with `message` when the spool at `path` holds what cannot be read
/// as one; a row count is left to the caller's check.
std::int64_t require_judged_rows(const fs::path& path, std::string_view message, Where where) {
  const RowsFound found = rows_found_at(path, where);
  if (found.unreadable) {
    fail(fmt::format("{}: {} holds what the suite cannot read as a spool ({})", message,
                     escape_path(path), escape_text(*found.unreadable, false)),
         where);
  }
  return found.rows;
}

// ---------------------------------------------------------------------------
// Failure context
// ---------------------------------------------------------------------------

constexpr std::string_view CONTEXT_HEADER = "context of the failure:";
constexpr std::size_t LISTED_FILES_LIMIT = 200;
// The home is walked this deep and this far at most, so that a tree kez
// made deep or wide cannot exhaust descriptors or memory while it is shown.
constexpr int WALKED_DEPTH_LIMIT = 32;
constexpr std::size_t WALKED_ENTRIES_LIMIT = 10000;
constexpr std::size_t LISTED_ROWS_LIMIT = 20;
constexpr std::size_t COUNTED_ROWS_LIMIT = 100000;
// A spool shown in the context gets this long, so that ten slow ones still
// leave the report prompt.
constexpr std::chrono::seconds DESCRIBED_SPOOL_TIME_LIMIT{2};
constexpr std::size_t DESCRIBED_SPOOLS_LIMIT = 10;
constexpr std::size_t FIRST_LINE_LIMIT = 200;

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
std::string render_stderr(const CapturedOutput& output, std::string_view indent) {
  if (output.empty())
    return fmt::format("{}(empty)\n", indent);
  const HeldParts parts = held_parts(output);
  // Held whole, the text is cut at line ends like any long text.
  const std::string whole = parts.left_out == 0 ? decode_lossy(output.head() + output.tail()) : "";
  const std::string head = decode_lossy(parts.head);
  const std::string tail = decode_lossy(parts.tail);
  const Excerpt cut = parts.left_out == 0 ? excerpt(whole, QUOTED_HEAD_BYTES, QUOTED_TAIL_BYTES)
                                          : Excerpt{head, 0, tail};
  std::string out;
  append_lines(out, cut.head, indent);
  const std::uint64_t left_out = parts.left_out == 0 ? cut.left_out : parts.left_out;
  if (left_out > 0) {
    out += fmt::format("{}{}\n", indent, left_out_marker(left_out));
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
/// opened read-only so that looking cannot change it; at most
/// LISTED_ROWS_LIMIT of them, with a count of the rest up to
/// COUNTED_ROWS_LIMIT. Bounded as the probes are, it never fails: a bound
/// reached is a line of its own.
std::string describe_spool(const fs::path& path, std::string_view indent) {
  if (const std::optional<std::string> refusal = spool_refusal(path))
    return fmt::format("{}cannot be read: {}\n", indent, escape_text(*refusal, false));
  BoundedSpool spool(DESCRIBED_SPOOL_TIME_LIMIT);
  sqlite3_stmt* prepared = nullptr;
  if (!open_bounded(spool, path, SQLITE_OPEN_READONLY) ||
      ::sqlite3_prepare_v2(spool.connection.get(),
                           "SELECT id, body FROM messages WHERE from_id = 'version-change' "
                           "ORDER BY id",
                           -1, &prepared, nullptr) != SQLITE_OK) {
    ::sqlite3_finalize(prepared);
    return fmt::format("{}cannot be read: {}\n", indent,
                       spool.connection
                           ? escape_text(::sqlite3_errmsg(spool.connection.get()), false)
                           : std::string("out of memory"));
  }
  const std::unique_ptr<sqlite3_stmt, SqliteFinalizer> statement(prepared);
  std::string rows;
  std::size_t count = 0;
  int result = SQLITE_ROW;
  while (count < COUNTED_ROWS_LIMIT && (result = ::sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (++count > LISTED_ROWS_LIMIT)
      continue;
    const auto* body = reinterpret_cast<const char*>(::sqlite3_column_text(statement.get(), 1));
    const std::string_view text =
        body == nullptr
            ? std::string_view{}
            : std::string_view(
                  body, static_cast<std::size_t>(::sqlite3_column_bytes(statement.get(), 1)));
    rows += fmt::format("{}id {}: {}\n", indent, ::sqlite3_column_int64(statement.get(), 0),
                        first_line(text));
  }
  const bool all_counted = result == SQLITE_DONE;
  if (count > LISTED_ROWS_LIMIT) {
    rows += fmt::format("{}[... {}{} more rows ...]\n", indent, all_counted ? "" : "at least ",
                        count - LISTED_ROWS_LIMIT);
  }
  if (count == 0 && all_counted)
    return fmt::format("{}no version-change row\n", indent);
  if (spool.bound.stop() == ProbeStop::TimedOut) {
    rows += fmt::format("{}[... no further answer within {} s; the query was stopped ...]\n",
                        indent, DESCRIBED_SPOOL_TIME_LIMIT.count());
  } else if (spool.bound.stop() == ProbeStop::TooManySteps) {
    rows +=
        fmt::format("{}[... no further answer within {} query steps; the query was stopped ...]\n",
                    indent, PROBE_STEP_LIMIT);
  } else if (spool.bound.stop() == ProbeStop::Interrupted) {
    rows += fmt::format("{}[... stopped by the user ...]\n", indent);
  } else if (!all_counted && count < COUNTED_ROWS_LIMIT) {
    rows += fmt::format("{}cannot be read further: {}\n", indent,
                        escape_text(::sqlite3_errmsg(spool.connection.get()), false));
  }
  return rows;
}

std::string describe_home(const fs::path& path) noexcept try {
  std::string out = fmt::format("  fixture home {}:\n", escape_path(path));
  std::vector<std::pair<std::string, fs::file_status> > entries;
  std::size_t walked = 0;
  bool too_deep = false;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(path, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it.depth() + 1 >= WALKED_DEPTH_LIMIT && it->is_directory(kind_error)) {
      it.disable_recursion_pending();
      too_deep = true;
    }
    if (++walked <= WALKED_ENTRIES_LIMIT) {
      // One separator on every platform, so that a listing reads alike.
      entries.emplace_back(it->path().lexically_relative(path).generic_string(),
                           it->symlink_status(kind_error));
    } else if (walked > 10 * WALKED_ENTRIES_LIMIT) {
      break;
    }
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
    out += fmt::format("    {}{}{}\n", escape_text(name, false),
                       fs::is_directory(status) ? "/" : "", size);
  }
  if (walked > LISTED_FILES_LIMIT) {
    out +=
        fmt::format("    [... {}{} more ...]\n", walked > 10 * WALKED_ENTRIES_LIMIT ? "over " : "",
                    walked - std::min(walked, LISTED_FILES_LIMIT));
  }
  if (too_deep)
    out += fmt::format("    [... folders below {} levels not listed ...]\n", WALKED_DEPTH_LIMIT);

  out += fmt::format("  sentinel: {}\n", describe_sentinel(path / SENTINEL_FILE));
  std::size_t spools = 0;
  for (const auto& [name, status] : entries) {
    const fs::path relative(name);
    if (relative.filename() == "spool.db" && fs::is_regular_file(status) &&
        ++spools <= DESCRIBED_SPOOLS_LIMIT) {
      out += fmt::format("  spool {}, version-change rows:\n", escape_text(name, false));
      out += describe_spool(path / relative, "    ");
    }
  }
  if (spools > DESCRIBED_SPOOLS_LIMIT)
    out += fmt::format("  [... {} more spools ...]\n", spools - DESCRIBED_SPOOLS_LIMIT);
  return out;
} catch (...) {
  return fmt::format("  fixture home {}: could not be described\n", escape_path(path));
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
  out += fmt::format("    stderr ({} bytes):\n", run.stderr_output.size());
  out += render_stderr(run.stderr_output, "      ");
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

/// Runs the Stop hook for `home` with `payload` on standard input.
RunOutput run_hook_idle(const fs::path& home, std::string_view payload) {
  return run_kez(kez_hook_idle_command(home, RUNNING_VERSION).standard_input(payload),
                 HOOK_IDLE_LABEL);
}

/// Fails with `message` (whose {} takes the decoded output, untrimmed)
/// unless standard output is blank.
void require_silent(const RunOutput& output, std::string_view message, Where where) {
  if (!output.stdout_capture.blank())
    fail(fmt::format(fmt::runtime(message), plain_form(output.stdout_capture)), where);
}

void require_no_version_change_row(const fs::path& home, std::string_view message, Where where) {
  require_eq(require_judged_rows(spool_path(home, "test-kez"), message, where), std::int64_t{0},
             message, where);
}

/// Fails unless the sentinel still holds exactly `before`.
void require_sentinel_unchanged(const fs::path& home, const std::string& before,
                                std::string_view message, Where where) {
  const std::string after = require_value(read_sentinel(home), "the sentinel after the run", where);
  require_eq(before, after, message, where);
}

/// The version-change body of perch `id`; fails with `message` when there is none.
std::string require_body(const fs::path& home, std::string_view id, std::string_view message,
                         Where where) {
  std::optional<std::string> body = latest_version_change_body(home, id, where);
  if (!body)
    fail(std::string(message), where);
  return std::move(*body);
}

/// Fails with "got: " and the body unless it holds every piece. The message
/// names none of them, so the failure context lists the missing ones.
void require_pieces(const std::string& body, std::initializer_list<std::string_view> pieces,
                    Where where) {
  std::vector<std::string> missing;
  for (const std::string_view piece : pieces) {
    if (!body.contains(piece))
      missing.emplace_back(piece);
  }
  if (!missing.empty()) {
    note_missing_pieces(std::move(missing));
    fail(fmt::format("got: {}", plain_form(body)), where);
  }
}

// Every directory directly under `kezery`, in listing order, and every entry
// whose kind cannot be read, so that no perch escapes a sweep unjudged; a
// plain file is no perch. Nothing at `kezery` yields none; anything there
// that cannot be listed fails the scenario, since what it holds cannot be
// judged.
std::vector<fs::path> perch_directories(const fs::path& home, Where where) {
  const fs::path kezery = home / "kezery";
  std::vector<fs::path> directories;
  if (nothing_at(kezery))
    return directories;
  std::error_code error;
  for (fs::directory_iterator it(kezery, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (it->is_directory(entry_error) || entry_error)
      directories.push_back(it->path());
  }
  if (error)
    fail(
        fmt::format("cannot list {} to look for perches: {}", escape_path(kezery), error.message()),
        where);
  return directories;
}

// A kez may satisfy a substring test and still break the rules every
// scenario relies on: the sentinel is a version record, one change is one
// row, the row goes to the session's perch alone, and a silent run queues
// nothing anywhere. These checks follow a scenario's own, so that each of
// its failures keeps its message.

/// Fails unless `sentinel` is a JSON object whose `version` is `version`.
void require_version_record(const std::string& sentinel, std::string_view version, Where where) {
  const nlohmann::json record = nlohmann::json::parse(sentinel, nullptr, false);
  if (!record.is_object() || !record.contains("version") || !record["version"].is_string() ||
      record["version"].get<std::string>() != version) {
    fail(fmt::format("sentinel must be a version record holding {}; got: {}", version,
                     plain_form(sentinel)),
         where);
  }
}

void require_one_row(const fs::path& home, std::string_view id, Where where) {
  require_eq(version_change_count(home, id, where), std::int64_t{1},
             "one change must queue exactly one version-change row", where);
}

// A kez could make kezery wide; the sweeps look at this many perches at most.
constexpr std::size_t SWEPT_PERCHES_LIMIT = 1000;

/// The perch directories the sweeps look at; fails when there are more
/// than SWEPT_PERCHES_LIMIT of them.
std::vector<fs::path> swept_perches(const fs::path& home, Where where) {
  std::vector<fs::path> perches = perch_directories(home, where);
  if (perches.size() > SWEPT_PERCHES_LIMIT) {
    fail(fmt::format("kezery holds {} perches, more than the {} the suite sweeps", perches.size(),
                     SWEPT_PERCHES_LIMIT),
         where);
  }
  return perches;
}

/// Fails when a perch other than `own_id` holds a version-change row.
void require_no_row_elsewhere(const fs::path& home, std::string_view own_id, Where where) {
  for (const fs::path& perch : swept_perches(home, where)) {
    if (perch.filename() != fs::path(own_id) && !rows_found_at(perch / "spool.db", where).none()) {
      fail(fmt::format("the version-change row must be queued in the session's own perch only "
                       "(found one at {})",
                       escape_path(perch)),
           where);
    }
  }
}

/// Fails when any perch holds a version-change row.
void require_nothing_queued_anywhere(const fs::path& home, Where where) {
  for (const fs::path& perch : swept_perches(home, where)) {
    if (!rows_found_at(perch / "spool.db", where).none()) {
      fail(fmt::format("a silent run must queue no version-change row in any perch (found one "
                       "at {})",
                       escape_path(perch)),
           where);
    }
  }
}

// Lower-cases ASCII letters only.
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

/// The sentinel as written before the run, which a silent run must keep.
std::string require_sentinel_before_run(const fs::path& home) {
  return require_value(read_sentinel(home), "the sentinel before the run");
}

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

constexpr std::string_view REFERENCE_PATH = "tests/fixtures/version_changelog_block_reference.txt";
constexpr std::string_view REGENERATE_COMMAND =
    "cmake --build --preset dev --target block-reference";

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
  constexpr std::size_t CONTEXT_LINES = 3;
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
    while (next < changes.size() && changes[next] - last - 1 <= 2 * CONTEXT_LINES)
      last = changes[next++];
    const std::size_t begin = changes[c] >= CONTEXT_LINES ? changes[c] - CONTEXT_LINES : 0;
    const std::size_t end = std::min(last + CONTEXT_LINES + 1, edits.size());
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

// The diff compares texts line by line in memory that grows with the
// product of their line counts, and kez chose one of them: longer texts get
// no diff, and a long diff is cut.
constexpr std::size_t DIFFED_LINES_LIMIT = 2000;
constexpr std::size_t SHOWN_DIFF_BYTES = 16384;

std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
}

/// The diff of the reference and the live block as the NOTE shows it.
std::string bounded_diff(std::string_view reference, std::string_view block) {
  const std::size_t reference_lines = line_count(reference);
  const std::size_t block_lines = line_count(block);
  if (reference_lines > DIFFED_LINES_LIMIT || block_lines > DIFFED_LINES_LIMIT) {
    return fmt::format(
        "(no diff: the reference has {} lines and the live block {}; the suite diffs at most {})\n",
        reference_lines, block_lines, DIFFED_LINES_LIMIT);
  }
  std::string diff = unified_diff(reference, block, REFERENCE_PATH, "live block");
  if (diff.size() <= SHOWN_DIFF_BYTES)
    return diff;
  const Excerpt cut = excerpt(diff, SHOWN_DIFF_BYTES, 0);
  return fmt::format("{}{}\n", cut.head, left_out_marker(cut.left_out));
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
              << bounded_diff(trim_white_space(*reference), trim_white_space(block));
  }
}

// ===========================================================================
// One block per platform: the functions declared under "What each platform
// defines", for Windows and for POSIX systems (Linux and macOS)
// ===========================================================================

#ifdef _WIN32

/// The path this program was started from, as Windows names it.
fs::path own_executable_path(std::error_code& error) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      error.assign(static_cast<int>(::GetLastError()), std::system_category());
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

/// UTF-16 for the wide calls; invalid UTF-8 becomes U+FFFD.
std::wstring wide_text(std::string_view text) {
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(
      static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
      L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

/// UTF-8 from the wide calls; an unpaired surrogate becomes U+FFFD.
std::string utf8_text(std::wstring_view wide) {
  if (wide.empty())
    return {};
  const int size = static_cast<int>(wide.size());
  std::string text(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size,
                                                                  nullptr, 0, nullptr, nullptr)),
                   '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), static_cast<int>(text.size()),
                        nullptr, nullptr);
  return text;
}

/// The system's text for a Windows error code, without its line break.
std::string windows_error(DWORD error) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length == 0 ? fmt::format("Windows error {}", error)
                                 : utf8_text(std::wstring_view(message, length));
  ::LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string last_windows_error() {
  return windows_error(::GetLastError());
}

/// A path as UTF-8, as SQLite and the child's environment take it.
std::string utf8_path(const fs::path& path) {
  return utf8_text(path.native());
}

/// A path as a message shows it: as plain text, but with every character
/// kez may have chosen that could drive a terminal or forge a line (line
/// feeds, carriage returns, escapes, invisible characters) escaped. Windows
/// names cannot hold a backslash, so there the separators stay as they are.
std::string escape_path(const fs::path& path) {
  std::string escaped = escape_text(utf8_path(path), false);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    out += escaped[i];
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '\\')
      ++i;
  }
  return out;
}

/// The C runtime's few signal names, or "signal N". On Windows they only
/// stand for the console events that stop the suite.
std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGBREAK:
      return "SIGBREAK";
    case SIGTERM:
      return "SIGTERM";
    default:
      return fmt::format("signal {}", signal);
  }
}

// ---------------------------------------------------------------------------
// Console events: a stop by the user
// ---------------------------------------------------------------------------

// Windows has no signals between processes: a stop by the user comes as a
// console event (Ctrl-C, Ctrl-Break, the console closing, logoff, shutdown),
// on a thread the system starts for the handler. kez runs in a process group
// of its own, so a Ctrl-C at the console reaches the suite alone, which then
// acts as on POSIX: between scenarios it ends at once; during one, the
// scenario unwinds first (the run's job object ends kez and everything it
// started, and the fixture home is deleted) and the suite then ends as a
// console program ended by Ctrl-C does. A second stop ends it at once,
// killing kez's processes first. Each event stands for the signal a POSIX
// suite would get: SIGINT, SIGBREAK, or SIGTERM for the rest. Nothing tells
// who raised an event, so one raised by kez counts as the user's.

// The exit status of a console program ended by Ctrl-C (STATUS_CONTROL_C_EXIT).
constexpr UINT ENDED_BY_CONSOLE_EVENT = 0xC000013A;

// After the handler returns from a close, logoff or shutdown event, Windows
// ends the process within a few seconds; this long the scenario may unwind.
constexpr DWORD CLOSING_GRACE_MILLISECONDS = 4000;

/// Ends the process as the console event behind `signal` would have.
[[noreturn]] void end_by_signal(int /*signal*/) {
  std::fflush(stdout);
  std::cerr.flush();
  // Not ExitProcess: the other threads stop wherever they are, and exit
  // handlers must not wait for them.
  ::TerminateProcess(::GetCurrentProcess(), ENDED_BY_CONSOLE_EVENT);
  std::_Exit(static_cast<int>(ENDED_BY_CONSOLE_EVENT));
}

/// Kills kez's processes, for a stop that does not wait for the scenario.
/// Called with the interrupt state's mutex held.
void kill_kez_processes() {
  if (interrupt_state().kez_job != nullptr)
    ::TerminateJobObject(interrupt_state().kez_job, ENDED_BY_CONSOLE_EVENT);
}

int signal_for_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    default:
      return SIGTERM;
  }
}

BOOL WINAPI take_console_event(DWORD event) {
  const int signal = signal_for_console_event(event);
  {
    InterruptState& interrupt = interrupt_state();
    const std::lock_guard lock(interrupt.mutex);
    if (!interrupt.scenario_running)
      end_by_signal(signal);
    if (interrupt.pending.load() != 0) {
      kill_kez_processes();
      end_by_signal(signal);
    }
    interrupt.pending = signal;
    ::SetEvent(interrupt.wake);
  }
  // Ctrl-C and Ctrl-Break wait for nothing; for the others Windows ends the
  // process once this returns, so the scenario gets its moment here.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
    ::Sleep(CLOSING_GRACE_MILLISECONDS);
  return TRUE;
}

/// Takes the console's stop events. (Unused where the frame's unit checks
/// bring their own entry point.)
[[maybe_unused]] void install_console_handler() {
  interrupt_state().wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (interrupt_state().wake == nullptr)
    return;  // without a wake-up event the events keep their default action
  ::SetConsoleCtrlHandler(take_console_event, TRUE);
}

/// Marks a scenario as running, or ends the suite when a stop came first.
void begin_interruptible_scenario() {
  const std::lock_guard lock(interrupt_state().mutex);
  if (const int signal = interrupt_state().pending.load(); signal != 0)
    end_by_signal(signal);
  interrupt_state().scenario_running = true;
  interrupt_state().kez_job = nullptr;
}

/// Marks the scenario as over, and ends the suite when a stop came meanwhile.
void end_interruptible_scenario() {
  const std::lock_guard lock(interrupt_state().mutex);
  interrupt_state().scenario_running = false;
  interrupt_state().kez_job = nullptr;
  if (const int signal = interrupt_state().pending.load(); signal != 0)
    end_by_signal(signal);
}

/// Names the job object of the running kez run, or none once it is closed,
/// so that a second stop can kill what it holds.
void note_kez_job(HANDLE job) {
  const std::lock_guard lock(interrupt_state().mutex);
  interrupt_state().kez_job = job;
}

/// What kez's processes sent since the last call: nothing can, on Windows.
std::vector<SentSignal> take_signals_from_kez() {
  const std::lock_guard lock(interrupt_state().mutex);
  return std::exchange(interrupt_state().from_kez, {});
}

// Windows keeps the environment in UTF-16, and the C runtime's narrow copy
// in the ANSI code page, made once at start: the suite reads and changes the
// system's own through the wide calls, and hands UTF-8 to its callers.
std::optional<std::string> read_env(const char* name) {
  const std::wstring wide_name = wide_text(name);
  std::wstring value(64, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return utf8_text(value);
    }
    value.resize(length);
  }
}

/// Sets or removes `name`; fails with the system's error when it refuses.
void change_env(const char* name, const std::optional<std::string>& value) {
  const bool has_nul = value && value->find('\0') != std::string::npos;
  const std::wstring wide_value = value ? wide_text(*value) : std::wstring();
  if (has_nul ||
      !::SetEnvironmentVariableW(wide_text(name).c_str(), value ? wide_value.c_str() : nullptr)) {
    fail(fmt::format("cannot set {} to {}: {}", name, value ? debug_form(*value) : "nothing",
                     has_nul ? os_error(EINVAL) : last_windows_error()));
  }
}

/// change_env for putting a saved value back, which cannot be refused.
void restore_env(const char* name, const std::optional<std::string>& value) noexcept {
  const std::wstring wide_value = value ? wide_text(*value) : std::wstring();
  ::SetEnvironmentVariableW(wide_text(name).c_str(), value ? wide_value.c_str() : nullptr);
}

/// Owns one Windows handle.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(HANDLE handle) { reset(handle); }
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~FileHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) noexcept {
    if (handle_ != nullptr)
      ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

/// `path` made absolute with the "\\?\" prefix, which lifts the length
/// limit of a path: kez may leave trees of any depth.
std::wstring long_path(const fs::path& path) {
  std::error_code error;
  std::wstring native = fs::absolute(path, error).native();
  if (error)
    native = path.native();
  std::ranges::replace(native, L'/', L'\\');
  if (native.starts_with(LR"(\\?\)"))
    return native;
  if (native.starts_with(LR"(\\)"))
    return LR"(\\?\UNC\)" + native.substr(2);
  return LR"(\\?\)" + native;
}

/// Deletes the entry at `path` (a long path) with everything in it, noting
/// the first error. Read-only entries are made writable first; a link or
/// junction is removed itself, never followed.
void remove_entry(const std::wstring& path, std::wstring_view name, DWORD attributes,
                  std::optional<std::string>& first_error) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::vector<std::pair<std::wstring, DWORD> > entries;
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view entry = found.cFileName;
        if (entry != L"." && entry != L"..")
          entries.emplace_back(entry, found.dwFileAttributes);
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    for (const auto& [entry, entry_attributes] : entries)
      remove_entry(path + L"\\" + entry, entry, entry_attributes, first_error);
  }
  const BOOL removed = folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!removed && !first_error)
    first_error = fmt::format("{}: {}", escape_text(utf8_text(name), false), last_windows_error());
}

/// Deletes `root` with everything in it; returns why it could not, or
/// nothing.
std::optional<std::string> remove_tree(const fs::path& root) noexcept try {
  const std::wstring path = long_path(root);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::nullopt;
    return windows_error(error);
  }
  std::optional<std::string> first_error;
  remove_entry(path, root.filename().native(), attributes, first_error);
  return first_error;
} catch (...) {
  return std::string("out of memory");
}

/// The system's temporary directory (GetTempPathW) and the variable that
/// chose it, looked up as Windows does; fails naming the directory when it
/// is missing or not a directory.
fs::path temporary_directory() {
  std::string_view source = "the default";
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (const std::optional<std::string> value = read_env(name); value && !value->empty()) {
      source = name;
      break;
    }
  }
  std::wstring directory(MAX_PATH + 1, L'\0');
  DWORD length = ::GetTempPathW(static_cast<DWORD>(directory.size()), directory.data());
  if (length > directory.size()) {
    directory.resize(length);
    length = ::GetTempPathW(static_cast<DWORD>(directory.size()), directory.data());
  }
  if (length == 0 || length > directory.size()) {
    fail(fmt::format("cannot use the temporary directory {} (from {}): {}", "(unknown)", source,
                     last_windows_error()));
  }
  directory.resize(length);
  const fs::path path = fs::path(directory).parent_path();
  // Asked without the trailing separator, which a file's name cannot take.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const std::string error = attributes == INVALID_FILE_ATTRIBUTES          ? last_windows_error()
                            : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? std::string()
                                                                           : os_error(ENOTDIR);
  if (!error.empty()) {
    fail(fmt::format("cannot use the temporary directory {} (from {}): {}", utf8_path(path), source,
                     error));
  }
  return path;
}

/// A new directory named `prefix` and six random letters or digits in
/// `parent`; fails with the system's error.
fs::path make_unique_directory(const fs::path& parent, std::string_view prefix) {
  constexpr std::string_view characters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i)
      name += characters[random() % characters.size()];
    const fs::path candidate = parent / name;
    if (::CreateDirectoryW(candidate.c_str(), nullptr))
      return candidate;
    error = ::GetLastError();
  }
  fail(fmt::format("cannot create a fixture home in {}: {}", utf8_path(parent),
                   windows_error(error)));
}

fs::path make_fixture_directory(const fs::path& temporary, FolderIdentity& /*identity*/) {
  return make_unique_directory(temporary, "version_changelog-");
}

std::optional<std::string> remove_fixture_directory(const fs::path& path,
                                                    const FolderIdentity& /*identity*/) noexcept {
  return remove_tree(path);
}

/// What is at a path, the path itself and not what a link leads to.
struct EntryInfo {
  DWORD attributes;
  std::uint64_t size;

  /// A plain file: no folder, link, junction or device.
  bool regular() const {
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  }
};

/// What is at `path`, or nothing, with the system's error in `error`.
std::optional<EntryInfo> entry_info(const fs::path& path, DWORD& error) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) {
    error = ::GetLastError();
    return std::nullopt;
  }
  return EntryInfo{data.dwFileAttributes,
                   (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
}

// Every open lets others read, write, rename and delete, as kez's own opens
// do, so that looking never blocks kez.
constexpr DWORD SHARE_EVERYTHING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// Creates or replaces `path` with exactly `content`; fails with the
/// system's error.
void write_bytes(const fs::path& path, std::string_view content) {
  const FileHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, SHARE_EVERYTHING,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open())
    fail(fmt::format("cannot write {}: {}", utf8_path(path), last_windows_error()));
  while (!content.empty()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
    if (!::WriteFile(file.get(), content.data(), piece, &written, nullptr))
      fail(fmt::format("cannot write {}: {}", utf8_path(path), last_windows_error()));
    content.remove_prefix(written);
  }
}

/// What a link at `path` leads to, or what is there when it is no link,
/// or nothing, with the system's error in `error`. A folder opens too, and
/// anything that is not a file on a disk reads as a device.
std::optional<EntryInfo> target_info(const fs::path& path, DWORD& error) {
  const FileHandle file(::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                      SHARE_EVERYTHING, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.is_open() || !::GetFileInformationByHandle(file.get(), &info)) {
    error = ::GetLastError();
    return std::nullopt;
  }
  const DWORD device = ::GetFileType(file.get()) == FILE_TYPE_DISK ? 0 : FILE_ATTRIBUTE_DEVICE;
  return EntryInfo{info.dwFileAttributes | device,
                   (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
}

/// The whole file, or nothing when it cannot be read, is not a plain file
/// or holds more than FIXTURE_READ_LIMIT bytes. A link is read as the file
/// it leads to, as kez reads it; a device is never waited for: kez may
/// leave anything in a home.
std::optional<std::string> read_bytes(const fs::path& path) {
  const FileHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_READ, SHARE_EVERYTHING,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.is_open() || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      !EntryInfo{info.dwFileAttributes, 0}.regular()) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 65536> buffer{};
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return std::nullopt;
    if (got == 0)
      return content;
    if (content.size() + got > FIXTURE_READ_LIMIT)
      return std::nullopt;
    content.append(buffer.data(), got);
  }
}

/// `argument` quoted for a command line as the C runtime splits it again:
/// in double quotes when it holds white space or quotes or is empty, with
/// quotes and the backslashes before them escaped.
std::wstring quoted_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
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

/// The name of one "NAME=value" entry. Windows keeps entries such as
/// "=C:=C:\dir" for each drive's folder, whose name starts with '='.
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

/// The suite's environment as it is now, with the command's changes on top,
/// as the block CreateProcessW takes: "NAME=value" entries each ended by a
/// NUL, sorted by name without regard to case as Windows keeps them, and
/// one more NUL. Names are compared without regard to case, as Windows does.
std::wstring child_environment_block(const std::vector<EnvChange>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* const block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += entries.back().size() + 1)
      entries.emplace_back(entry);
    ::FreeEnvironmentStringsW(block);
  }
  for (const EnvChange& change : changes) {
    const std::wstring name = wide_text(change.name);
    std::erase_if(entries,
                  [&](const std::wstring& entry) { return same_name(entry_name(entry), name); });
    if (change.value)
      entries.push_back(name + L"=" + wide_text(*change.value));
  }
  std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view left = entry_name(a);
    const std::wstring_view right = entry_name(b);
    return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries)
    block.append(entry).push_back(L'\0');
  if (entries.empty())
    block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Pipe {
  FileHandle read_end;
  FileHandle write_end;
};

/// A pipe whose `child_end` alone may be inherited, and only by a child
/// that names it in its explicit handle list.
Pipe make_pipe(std::string_view label, FileHandle Pipe::*child_end) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0))
    fail(fmt::format("{}: {}", label, last_windows_error()));
  Pipe pipe{FileHandle(read_end), FileHandle(write_end)};
  if (!::SetHandleInformation((pipe.*child_end).get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    fail(fmt::format("{}: {}", label, last_windows_error()));
  return pipe;
}

/// Owns the attribute list that names the only handles a child inherits.
class InheritedHandles {
 public:
  InheritedHandles(std::array<HANDLE, 3> handles, std::string_view label) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      fail(fmt::format("{}: {}", label, last_windows_error()));
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
      fail(fmt::format("{}: {}", label, last_windows_error()));
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialized_)
      ::DeleteProcThreadAttributeList(list());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::array<HANDLE, 3> handles_;  // the list points into this
  std::vector<std::byte> storage_;
  bool initialized_ = false;
};

/// A started kez and the job object that holds it and everything it starts:
/// no process of the run can leave the job, so killing the job ends them
/// all. Whatever ends the run, they are ended before its checks.
class ChildProcess {
 public:
  ChildProcess(FileHandle job, FileHandle process, DWORD pid)
      : job_(std::move(job)), process_(std::move(process)), pid_(pid) {
    note_kez_job(job_.get());
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!ended_)
      end_everything();
    note_kez_job(nullptr);
  }

  HANDLE process() const { return process_.get(); }

  /// Kills every process of the run, kez included.
  void kill() const noexcept { ::TerminateJobObject(job_.get(), 1); }

  /// The exit status once kez has ended; fails with `label` when asking fails.
  std::optional<ExitStatus> poll_exit(std::string_view label) const {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code))
      fail(fmt::format("{}: {}", label, last_windows_error()));
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0)
      return std::nullopt;
    return ExitStatus{static_cast<int>(code), std::nullopt};
  }

  /// Ends everything of the run that still runs; returns the processes other
  /// than kez that were still running.
  std::vector<StrayProcess> end_everything() noexcept {
    ended_ = true;
    std::vector<StrayProcess> strays;
    try {
      const auto deadline = std::chrono::steady_clock::now() + END_PROCESSES_BOUND;
      while (true) {
        for (StrayProcess& process : processes_in_job()) {
          const auto seen = [&](const StrayProcess& stray) { return stray.pid == process.pid; };
          if (process.pid != pid_ && std::ranges::none_of(strays, seen))
            strays.push_back(std::move(process));
        }
        kill();
        if (active_processes() == 0 || std::chrono::steady_clock::now() >= deadline)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (...) {
      // Out of memory while looking: what was killed stays killed.
      kill();
    }
    return strays;
  }

 private:
  DWORD active_processes() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                     sizeof(accounting), nullptr)) {
      return 0;
    }
    return accounting.ActiveProcesses;
  }

  /// The processes in the job now, with the names of their programs.
  std::vector<StrayProcess> processes_in_job() const {
    // Room for more processes than a run of kez could start in a moment.
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[1023];
    } ids{};
    std::vector<StrayProcess> processes;
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, &ids, sizeof(ids),
                                     nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
      return processes;
    }
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
      const auto pid = static_cast<DWORD>(ids.list.ProcessIdList[i]);
      std::string name = "(ended since)";
      const FileHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      std::wstring image(32768, L'\0');
      auto length = static_cast<DWORD>(image.size());
      if (process.is_open() &&
          ::QueryFullProcessImageNameW(process.get(), 0, image.data(), &length))
        name = utf8_path(fs::path(image.substr(0, length)).filename());
      processes.push_back({static_cast<pid_t>(pid), std::move(name)});
    }
    return processes;
  }

  FileHandle job_;
  FileHandle process_;
  DWORD pid_;
  bool ended_ = false;
};

/// A thread that reads one of the child's output streams until its end, and
/// sets `done` then.
class OutputReader {
 public:
  explicit OutputReader(FileHandle file)
      : file_(std::move(file)), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!done_.is_open())
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    thread_ = std::thread([this] { read_to_end(); });
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { join(); }

  HANDLE done() const { return done_.get(); }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }
  /// What was read; only once join() returned.
  CapturedOutput& captured() { return captured_; }

 private:
  void read_to_end() noexcept {
    try {
      std::array<char, 65536> buffer{};
      while (true) {
        DWORD got = 0;
        if (!::ReadFile(file_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr)) {
          // A broken pipe is the end of the stream (a write of nothing reads
          // as nothing, not as the end); any other error leaves the stream's
          // bytes empty rather than partial.
          if (::GetLastError() != ERROR_BROKEN_PIPE)
            captured_.clear();
          break;
        }
        captured_.append(std::string_view(buffer.data(), got));
      }
    } catch (...) {
      captured_.clear();
    }
    file_.reset();
    ::SetEvent(done_.get());
  }

  FileHandle file_;
  FileHandle done_;
  CapturedOutput captured_;
  std::thread thread_;
};

/// A thread that writes the child's standard input fully, or until the child
/// stops reading, and then closes it.
class InputWriter {
 public:
  InputWriter(FileHandle file, std::string_view bytes) : file_(std::move(file)), pending_(bytes) {
    thread_ = std::thread([this] { write_all(); });
  }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  ~InputWriter() {
    if (thread_.joinable())
      thread_.join();
  }

 private:
  void write_all() noexcept {
    while (!pending_.empty()) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(pending_.size(), 65536));
      // The child exited without reading: the rest of the input is dropped.
      if (!::WriteFile(file_.get(), pending_.data(), piece, &written, nullptr))
        break;
      pending_.remove_prefix(written);
    }
    file_.reset();
  }

  FileHandle file_;
  std::string_view pending_;
  std::thread thread_;
};

/// run_kez without its record keeping; what stderr the child wrote goes to
/// `record` when the run fails.
ChildRun run_child(const KezCommand& command, std::string_view label, RunRecord& record) {
  std::wstring command_line = quoted_argument(command.program().native());
  for (const std::string& argument : command.arguments())
    command_line += L" " + quoted_argument(wide_text(argument));
  std::wstring environment = child_environment_block(command.env_changes());

  Pipe input = make_pipe(label, &Pipe::read_end);
  Pipe output = make_pipe(label, &Pipe::write_end);
  Pipe error = make_pipe(label, &Pipe::write_end);

  // The job ends everything of the run once its last handle closes, even
  // when the suite itself dies.
  FileHandle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.is_open() || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                                   &limits, sizeof(limits))) {
    fail(fmt::format("{}: {}", label, last_windows_error()));
  }

  // The child inherits its three standard handles and nothing else. It
  // starts suspended, so that it is in the job before it can start anything,
  // and in a process group of its own, so that a Ctrl-C at the console
  // reaches the suite alone, which then ends the run.
  InheritedHandles inherited({input.read_end.get(), output.write_end.get(), error.write_end.get()},
                             label);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.read_end.get();
  startup.StartupInfo.hStdOutput = output.write_end.get();
  startup.StartupInfo.hStdError = error.write_end.get();
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(command.program().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &startup.StartupInfo, &started)) {
    fail(fmt::format("{}: {}", label, last_windows_error()));
  }
  FileHandle process(started.hProcess);
  const FileHandle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const std::string reason = last_windows_error();
    ::TerminateProcess(process.get(), 1);
    fail(fmt::format("{}: {}", label, reason));
  }
  ChildProcess child(std::move(job), std::move(process), started.dwProcessId);
  ::ResumeThread(thread.get());
  input.read_end.reset();
  output.write_end.reset();
  error.write_end.reset();

  // The command outlives the run, and so do the bytes the writer takes.
  const std::string_view input_bytes =
      command.standard_input() ? std::string_view(*command.standard_input()) : std::string_view();
  // Declared after the child, so that on every way out the readers and the
  // writer end before the child's processes are killed: what ends them is
  // the run's processes ending (their pipe ends close), and a run that ends
  // early kills those first.
  struct Streams {
    const ChildProcess& child;
    InputWriter standard_input;
    OutputReader standard_output;
    OutputReader standard_error;
    RunRecord& record;
    int exceptions_at_start = std::uncaught_exceptions();
    ~Streams() {
      if (std::uncaught_exceptions() > exceptions_at_start) {
        child.kill();
        standard_error.join();
        // Whatever ended the run early, the child's stderr so far goes to
        // the record.
        record.stderr_output = standard_error.captured();
      }
    }
  } streams{child, InputWriter(std::move(input.write_end), input_bytes),
            OutputReader(std::move(output.read_end)), OutputReader(std::move(error.read_end)),
            record};

  const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
  std::vector<HANDLE> awaited{child.process(), streams.standard_output.done(),
                              streams.standard_error.done()};
  while (!awaited.empty()) {
    throw_if_interrupted();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child.kill();
      fail(fmt::format("{}: timed out after {} s; its process group was killed", label,
                       RUN_TIMEOUT.count()));
    }
    std::vector<HANDLE> watched = awaited;
    if (interrupt_state().wake != nullptr)
      watched.push_back(interrupt_state().wake);
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const DWORD result =
        ::WaitForMultipleObjects(static_cast<DWORD>(watched.size()), watched.data(), FALSE,
                                 static_cast<DWORD>(std::min<std::int64_t>(remaining, 1000)));
    if (result == WAIT_FAILED)
      fail(fmt::format("{}: {}", label, last_windows_error()));
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + awaited.size())
      awaited.erase(awaited.begin() + (result - WAIT_OBJECT_0));
  }
  const ExitStatus status = *child.poll_exit(label);
  streams.standard_output.join();
  streams.standard_error.join();
  std::vector<StrayProcess> strays = child.end_everything();
  return {{status, std::move(streams.standard_output.captured()),
           std::move(streams.standard_error.captured())},
          std::move(strays)};
}

/// Why the spool at `path` is not opened, or nothing when it may be: it and
/// the journal files SQLite would open beside it must be regular files (a
/// device would never answer). A link is read as what it leads to, as kez
/// and SQLite read it; SQLite keeps its journal files beside the path it
/// was given, and reads a link there as what it leads to too.
std::optional<std::string> spool_refusal(const fs::path& path) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<EntryInfo> info = target_info(path, error);
  if (!info)
    return windows_error(error);
  if (!info->regular())
    return std::string("not a regular file");
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path companion = path;
    companion += suffix;
    const std::optional<EntryInfo> companion_info = target_info(companion, error);
    if (companion_info && !companion_info->regular())
      return fmt::format("{} is not a regular file", utf8_path(companion.filename()));
  }
  return std::nullopt;
}

/// True when the system reports nothing at all at `path`.
bool nothing_at(const fs::path& path) {
  DWORD error = ERROR_SUCCESS;
  return !entry_info(path, error) &&
         (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

/// The sentinel as the context shows it.
std::string describe_sentinel(const fs::path& path) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<EntryInfo> info = entry_info(path, error);
  if (!info)
    return "absent";
  if (!info->regular())
    return "not a regular file";
  if (info->size > FIXTURE_READ_LIMIT)
    return fmt::format("{} bytes, more than the suite reads", info->size);
  const std::optional<std::string> sentinel = read_bytes(path);
  return sentinel ? debug_form(*sentinel) : "cannot be read";
}

#else

#ifdef __APPLE__
/// The path this program was started from, links resolved.
fs::path own_executable_path(std::error_code& error) {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  path.resize(std::char_traits<char>::length(path.c_str()));
  return fs::canonical(path, error);
}
#else
fs::path own_executable_path(std::error_code& error) {
  return fs::read_symlink("/proc/self/exe", error);
}
#endif

/// A path as SQLite and the child's environment take it: its bytes.
std::string utf8_path(const fs::path& path) {
  return path.string();
}

/// A path as a message shows it: as plain text, but with every character
/// kez may have chosen that could drive a terminal or forge a line (line
/// feeds, carriage returns, escapes, invisible characters) escaped. Windows
/// names cannot hold a backslash, so there the separators stay as they are.
std::string escape_path(const fs::path& path) {
  return escape_text(path.string(), false);
}

#ifdef __APPLE__
/// "SIGTERM", or "signal N" for one without a name. macOS has no real-time
/// signals, and its table of names is in lower case without "SIG".
std::string signal_name(int signal) {
  if (signal <= 0 || signal >= NSIG)
    return fmt::format("signal {}", signal);
  std::string name = "SIG";
  for (const char c : std::string_view(::sys_signame[signal]))
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}
#else
/// "SIGTERM", "SIGRTMIN+2", or "signal N" for one without a name.
std::string signal_name(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX)
    return fmt::format("SIGRTMIN+{}", signal - SIGRTMIN);
  if (const char* abbreviation = ::sigabbrev_np(signal); abbreviation != nullptr)
    return fmt::format("SIG{}", abbreviation);
  return fmt::format("signal {}", signal);
}
#endif

// Windows tells nothing of this kind; a job object keeps kez's processes
// together there instead.
// ---------------------------------------------------------------------------
// Processes below the suite
// ---------------------------------------------------------------------------

/// What the system tells of one process. `state` is a letter as Linux's
/// /proc shows it: 'Z' for a zombie.
struct ProcessStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

#ifdef __APPLE__
/// The process's name, state, parent and group from libproc (macOS has no
/// /proc), or nothing when it is gone. Zombies are still told of.
std::optional<ProcessStat> process_stat(pid_t pid) {
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
    return std::nullopt;
  ProcessStat stat;
  // pbi_name is the longer name, and is empty for some processes.
  stat.name = info.pbi_name[0] != '\0' ? info.pbi_name : info.pbi_comm;
  switch (info.pbi_status) {
    case SZOMB:
      stat.state = 'Z';
      break;
    case SSTOP:
      stat.state = 'T';
      break;
    case SRUN:
      stat.state = 'R';
      break;
    case SSLEEP:
      stat.state = 'S';
      break;
    default:
      break;
  }
  stat.parent = static_cast<pid_t>(info.pbi_ppid);
  stat.group = static_cast<pid_t>(info.pbi_pgid);
  return stat;
}

/// Every process of the system, as far as libproc lists them.
std::vector<pid_t> every_process() {
  // The table may grow between the count and the listing: room to spare,
  // and a second try when even that filled up.
  std::vector<pid_t> pids;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int count = ::proc_listallpids(nullptr, 0);
    if (count <= 0)
      return {};
    pids.resize(static_cast<std::size_t>(count) * 2 + 64);
    const int listed =
        ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (listed < 0)
      return {};
    if (static_cast<std::size_t>(listed) < pids.size()) {
      pids.resize(static_cast<std::size_t>(listed));
      return pids;
    }
  }
  return pids;
}
#else
/// The process's name, state, parent and group, or nothing when it is gone
/// or the system has no /proc.
std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::array<char, 1024> buffer{};
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0)
    return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold anything, even ") ".
  const std::string_view line(buffer.data(), static_cast<std::size_t>(got));
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessStat stat;
  stat.name = std::string(line.substr(open + 1, close - open - 1));
  long parent = 0;
  long group = 0;
  const std::string rest(line.substr(close + 1));
  if (std::sscanf(rest.c_str(), " %c %ld %ld", &stat.state, &parent, &group) != 3)
    return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

/// Every process of the system that /proc shows.
std::vector<pid_t> every_process() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}
#endif

/// True when `pid` is `ancestor` or a process below it.
bool descends_from(pid_t pid, pid_t ancestor) {
  // A chain longer than this is a loop in a changing process table.
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    if (pid == ancestor)
      return true;
    const std::optional<ProcessStat> stat = process_stat(pid);
    if (!stat)
      return false;
    pid = stat->parent;
  }
  return false;
}

/// Every process below `ancestor`, zombies included.
std::vector<pid_t> processes_below(pid_t ancestor) {
  std::map<pid_t, pid_t> parents;
  for (const pid_t pid : every_process()) {
    if (const std::optional<ProcessStat> stat = process_stat(pid))
      parents[pid] = stat->parent;
  }
  std::vector<pid_t> below;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent, steps = 0; up > 1 && steps < 4096; ++steps) {
      if (up == ancestor) {
        below.push_back(pid);
        break;
      }
      const auto found = parents.find(up);
      if (found == parents.end())
        break;
      up = found->second;
    }
  }
  return below;
}

// ---------------------------------------------------------------------------
// Signals: a stop by the user, and signals from kez
// ---------------------------------------------------------------------------

// Every signal that would end or stop the suite, and the few that do nothing
// by default, is taken by a watcher thread of its own, which knows who sent
// it. kez is given the suite's pid as its perch's listener, so kez, or
// anything it started, may signal the suite: such a signal is kept for the
// scenario, which fails naming it. Any other sender is the user (a terminal,
// a shell, CTest): between scenarios the suite then ends at once; during one,
// the scenario unwinds first (ending kez and all it started and deleting the
// fixture home) and the suite then ends by the same signal, so the caller
// sees the usual status. A second stop ends the suite at once, killing kez's
// processes first. SIGKILL and SIGSTOP cannot be taken; the fault signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left to their
// handlers so that a fault of the suite itself is still reported as one.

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
  std::_Exit(128 + signal);  // not reached: the default action of every taken stop signal ends
}

/// True when the signal came from kez or from a process below it. Called
/// with the interrupt state's mutex held.
bool sent_by_kez(const siginfo_t& info) {
  // Kernel-made signals (a terminal's Ctrl-C, a child's exit) carry a code
  // of their own: on Linux a positive one, a process's kill() or sigqueue()
  // one of zero or below; macOS names the latter two SI_USER and SI_QUEUE,
  // and a code of zero, which names nothing there, is taken as theirs too.
#ifdef __APPLE__
  const bool from_a_process =
      info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == 0;
#else
  const bool from_a_process = info.si_code <= 0;
#endif
  if (!from_a_process || info.si_pid <= 0 || info.si_pid == ::getpid())
    return false;
  if (std::ranges::find(interrupt_state().kez_pids, info.si_pid) !=
      interrupt_state().kez_pids.end())
    return true;
  const std::optional<ProcessStat> stat = process_stat(info.si_pid);
  // A sender that ended before it could be looked at cannot be told from
  // the user's `kill` run by a shell, and taking the user's stop for kez's
  // would keep the suite running against the user's will: it counts as the
  // user's.
  if (!stat)
    return false;
  if (std::ranges::find(interrupt_state().kez_pids, stat->group) !=
      interrupt_state().kez_pids.end())
    return true;
  return descends_from(info.si_pid, ::getpid());
}

/// Signals whose default action is to be ignored: whoever sends one, the
/// suite ignores it, as it would without a handler; kez's use of one harms
/// nothing.
bool ignored_by_default(int signal) {
  return signal == SIGCHLD || signal == SIGURG || signal == SIGWINCH;
}

bool stops_the_suite(int signal) {
  return signal != SIGCHLD && signal != SIGCONT && signal != SIGURG && signal != SIGWINCH &&
         signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU;
}

void wake_the_run() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(interrupt_state().wake_write, &byte, 1);
}

/// Kills kez's processes, for a stop that does not wait for the scenario.
/// Called with the interrupt state's mutex held.
void kill_kez_processes() {
  for (const pid_t pid : interrupt_state().kez_pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (const pid_t pid : processes_below(::getpid()))
    ::kill(pid, SIGKILL);
}

/// Acts on one signal taken from the watched set.
void take_signal(const siginfo_t& info) {
  const int signal = info.si_signo;
  if (ignored_by_default(signal))
    return;
  const std::lock_guard lock(interrupt_state().mutex);
  if (sent_by_kez(info)) {
    const std::optional<ProcessStat> stat = process_stat(info.si_pid);
    interrupt_state().from_kez.push_back(
        {signal, info.si_pid, stat ? std::optional(stat->name) : std::nullopt});
    return;
  }
  if (interrupt_state().ignored_at_start[static_cast<std::size_t>(signal)])
    return;
  if (!stops_the_suite(signal)) {
    // Job control from the user still suspends the suite; the rest do
    // nothing, as by default.
    if (signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU)
      ::kill(::getpid(), SIGSTOP);
    return;
  }
  if (!interrupt_state().scenario_running)
    end_by_signal(signal);
  if (interrupt_state().pending.load() != 0) {
    kill_kez_processes();
    end_by_signal(signal);
  }
  interrupt_state().pending = signal;
  wake_the_run();
}

#ifdef __APPLE__
// macOS has neither sigwaitinfo nor sigtimedwait, and a kqueue's signal
// filter does not tell who sent a signal. There the watcher thread alone
// leaves the watched signals unblocked, so that each one is delivered to it
// when sent; a handler hands the signal's siginfo_t through a pipe to the
// watcher's loop, which takes it as on Linux. Records are smaller than
// PIPE_BUF, so each is written and read whole.

void write_signal_record(int /*signal*/, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  [[maybe_unused]] const ssize_t ignored =
      ::write(interrupt_state().signals_write, info, sizeof *info);
  errno = saved_errno;
}

/// Reads one record; false when there is none whole.
bool read_signal_record(siginfo_t& info) {
  return ::read(interrupt_state().signals_read, &info, sizeof info) ==
         static_cast<ssize_t>(sizeof info);
}

void watch_signals(sigset_t signals) {
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  InterruptState& state = interrupt_state();
  while (true) {
    siginfo_t info{};
    if (!read_signal_record(info))
      continue;  // interrupted by a handler: its record follows
    if (info.si_signo != 0) {
      take_signal(info);
      continue;
    }
    // A request for confirmation. A signal sent before it was written has
    // been delivered to this thread, whose handler ran before this thread
    // came back from its read: its record is in the pipe now.
    std::uint64_t requests = 1;
    pollfd more{state.signals_read, POLLIN, 0};
    while (::poll(&more, 1, 0) > 0 && read_signal_record(info)) {
      if (info.si_signo != 0)
        take_signal(info);
      else
        ++requests;
    }
    const std::lock_guard lock(state.confirm_mutex);
    state.confirmations_given += requests;
    state.confirmed.notify_all();
  }
}

/// Takes every watched signal already sent but not yet taken, so that none
/// sent during a run is missed: the watcher confirms that it took them.
void take_pending_signals() {
  InterruptState& state = interrupt_state();
  if (state.wake_write < 0)
    return;
  std::unique_lock lock(state.confirm_mutex);
  const siginfo_t request{};
  if (::write(state.signals_write, &request, sizeof request) !=
      static_cast<ssize_t>(sizeof request))
    return;  // the pipe is full of signals: the watcher is busy taking them
  const std::uint64_t ticket = ++state.confirmations_asked;
  state.confirmed.wait(lock, [&] { return state.confirmations_given >= ticket; });
}

/// The pipe and the handlers that bring the watched signals to the watcher;
/// false when the pipe cannot be made.
bool hand_signals_to_watcher(const std::vector<int>& taken) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    return false;
  // A handler must never wait: a signal that finds the pipe full is lost.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  interrupt_state().signals_read = ends[0];
  interrupt_state().signals_write = ends[1];
  for (const int signal : taken) {
    struct sigaction action {};
    action.sa_sigaction = write_signal_record;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  return true;
}
#else
void watch_signals(sigset_t signals) {
  while (true) {
    siginfo_t info{};
    if (::sigwaitinfo(&signals, &info) > 0)
      take_signal(info);
  }
}

/// Takes, on the calling thread, every watched signal already sent but not
/// yet taken by the watcher, so that none sent during a run is missed.
void take_pending_signals() {
  if (interrupt_state().wake_write < 0)
    return;
  const timespec no_wait{};
  siginfo_t info{};
  while (::sigtimedwait(&interrupt_state().watched, &info, &no_wait) > 0)
    take_signal(info);
}
#endif

/// Takes the signals of the running scenario's kez processes from every
/// thread and hands them to a watcher thread. (Unused where the frame's unit
/// checks bring their own entry point.)
[[maybe_unused]] void install_signal_watcher() {
  sigset_t signals;
  sigemptyset(&signals);
  std::vector<int> taken{SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,  SIGUSR1, SIGUSR2, SIGALRM,
                         SIGVTALRM, SIGPROF, SIGIO,   SIGXCPU,  SIGXFSZ, SIGABRT, SIGTSTP,
                         SIGTTIN,   SIGTTOU, SIGCONT, SIGWINCH, SIGURG,  SIGCHLD};
#ifdef __linux__
  // Linux's own, which macOS lacks.
  taken.insert(taken.end(), {SIGPWR, SIGSTKFLT});
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    taken.push_back(signal);
#endif
  for (const int signal : taken) {
    struct sigaction current {};
    // A stop signal the suite was started with ignored stays ignored for its
    // user; kez's use of it is still caught.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      interrupt_state().ignored_at_start[static_cast<std::size_t>(signal)] = true;
    sigaddset(&signals, signal);
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    return;  // without a wake-up pipe the signals keep their default action
#ifdef __APPLE__
  if (!hand_signals_to_watcher(taken)) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
#endif
  interrupt_state().wake_read = ends[0];
  interrupt_state().wake_write = ends[1];
  interrupt_state().watched = signals;
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watch_signals, signals).detach();
}

/// Marks a scenario as running, or ends the suite when a signal came first.
void begin_interruptible_scenario() {
  const std::lock_guard lock(interrupt_state().mutex);
  if (const int signal = interrupt_state().pending.load(); signal != 0)
    end_by_signal(signal);
  interrupt_state().scenario_running = true;
  interrupt_state().kez_pids.clear();
  interrupt_state().from_kez.clear();
}

/// Marks the scenario as over, and ends the suite when a signal came meanwhile.
void end_interruptible_scenario() {
  take_pending_signals();
  const std::lock_guard lock(interrupt_state().mutex);
  interrupt_state().scenario_running = false;
  interrupt_state().kez_pids.clear();
  if (const int signal = interrupt_state().pending.load(); signal != 0)
    end_by_signal(signal);
}

/// Notes a kez process of the running scenario, so that its signals are told
/// from the user's.
void note_kez_process(pid_t pid) {
  const std::lock_guard lock(interrupt_state().mutex);
  interrupt_state().kez_pids.push_back(pid);
}

/// The signals kez's processes sent since the last call.
std::vector<SentSignal> take_signals_from_kez() {
  take_pending_signals();
  const std::lock_guard lock(interrupt_state().mutex);
  return std::exchange(interrupt_state().from_kez, {});
}

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

/// change_env for putting a saved value back, which cannot be refused.
void restore_env(const char* name, const std::optional<std::string>& value) noexcept {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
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

/// Up to `limit` names in the directory open as `directory`, other than "."
/// and "..", and those in `skipped`.
std::vector<std::string> directory_names(int directory, const std::set<std::string>& skipped,
                                         std::size_t limit) {
  std::vector<std::string> names;
  const int own = ::dup(directory);
  DIR* stream = own < 0 ? nullptr : ::fdopendir(own);
  if (stream == nullptr) {
    if (own >= 0)
      ::close(own);
    return names;
  }
  ::rewinddir(stream);
  while (names.size() < limit) {
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr)
      break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !skipped.contains(std::string(name)))
      names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

/// Deletes `root` with everything in it; returns why it could not, or
/// nothing. kez may leave directories without write or search permission,
/// which are granted first, and trees of any depth: the walk holds at most
/// two descriptors, climbing back through "..", so a deep tree neither runs
/// out of descriptors nor of path length.
std::optional<std::string> remove_tree(const fs::path& root) noexcept try {
  // Never through a link: the clean-up may run as root, and a link leads
  // out of the temporary folder.
  ::fchmodat(AT_FDCWD, root.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
  FileDescriptor current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.is_open()) {
    if (errno == ENOENT)
      return std::nullopt;
    if (::unlink(root.c_str()) == 0)
      return std::nullopt;
    return os_error(errno);
  }
  std::optional<std::string> first_error;
  const auto note = [&](std::string_view name, int error) {
    if (!first_error)
      first_error = fmt::format("{}: {}", escape_text(name, false), os_error(error));
  };
  // The names from the root down to the current directory, and at each
  // level the entries that could not be removed, which are not tried again.
  std::vector<std::string> path;
  std::vector<std::set<std::string> > skipped(1);
  while (true) {
    const std::vector<std::string> names = directory_names(current.get(), skipped.back(), 1024);
    bool descended = false;
    for (const std::string& name : names) {
      if (::unlinkat(current.get(), name.c_str(), 0) == 0)
        continue;
      if (errno != EISDIR && errno != EPERM) {
        note(name, errno);
        skipped.back().insert(name);
        continue;
      }
      ::fchmodat(current.get(), name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
      FileDescriptor child(
          ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.is_open()) {
        note(name, errno);
        skipped.back().insert(name);
        continue;
      }
      current = std::move(child);
      path.push_back(name);
      skipped.emplace_back();
      descended = true;
      break;
    }
    if (descended || !names.empty())
      continue;
    // The current directory holds nothing more that can go.
    if (path.empty())
      break;
    FileDescriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) {
      note("..", errno);
      break;
    }
    current = std::move(parent);
    const std::string name = std::move(path.back());
    path.pop_back();
    skipped.pop_back();
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      note(name, errno);
      skipped.back().insert(name);
    }
  }
  current.reset();
  if (::rmdir(root.c_str()) == 0)
    return std::nullopt;
  return first_error.value_or(os_error(errno));
} catch (...) {
  return std::string("out of memory");
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::nullopt;
  return FolderIdentity{info.st_dev, info.st_ino};
}

bool is_folder(const struct stat& info, const FolderIdentity& identity) {
  return S_ISDIR(info.st_mode) && info.st_dev == identity.device && info.st_ino == identity.inode;
}

// A home moved by kez is looked for among this many entries of the
// temporary directory at most.
constexpr std::size_t SEARCHED_ENTRIES_LIMIT = 100000;

/// The entry of `parent` that is the folder `identity`, if it is there.
std::optional<fs::path> find_folder(const fs::path& parent, const FolderIdentity& identity) {
  const FileDescriptor directory(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.is_open())
    return std::nullopt;
  for (const std::string& name : directory_names(directory.get(), {}, SEARCHED_ENTRIES_LIMIT)) {
    struct stat info {};
    if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        is_folder(info, identity))
      return parent / name;
  }
  return std::nullopt;
}

/// Deletes the fixture home at `path`, made as the folder `identity`;
/// returns what could not be removed, or nothing. When kez put something
/// else at the path (a link, most likely), that entry is removed and never
/// followed, and the folder is looked for where kez could have moved it
/// within the temporary directory.
std::optional<std::string> remove_home(const fs::path& path,
                                       const FolderIdentity& identity) noexcept try {
  struct stat info {};
  const bool present = ::lstat(path.c_str(), &info) == 0;
  if (present && is_folder(info, identity))
    return remove_tree(path);
  std::vector<std::string> problems;
  if (present) {
    const std::string_view kind = S_ISLNK(info.st_mode)   ? "a link"
                                  : S_ISDIR(info.st_mode) ? "another folder"
                                                          : "another file";
    if (const std::optional<std::string> error = remove_tree(path))
      problems.push_back(fmt::format("{} kez put in its place: {}", kind, *error));
  }
  if (const std::optional<fs::path> moved = find_folder(path.parent_path(), identity)) {
    if (const std::optional<std::string> error = remove_tree(*moved))
      problems.push_back(
          fmt::format("its folder, which kez moved to {}: {}", escape_path(*moved), *error));
  } else {
    problems.push_back(
        "kez moved its folder out of the temporary directory, where the suite does not follow it");
  }
  if (problems.empty())
    return std::nullopt;
  std::string joined;
  for (const std::string& problem : problems)
    joined += (joined.empty() ? "" : "; ") + problem;
  return joined;
} catch (...) {
  return std::string("out of memory");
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

fs::path make_fixture_directory(const fs::path& temporary, FolderIdentity& identity) {
  std::string name = (temporary / "version_changelog-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    fail(
        fmt::format("cannot create a fixture home in {}: {}", temporary.string(), os_error(errno)));
  }
  identity = folder_identity(name).value_or(FolderIdentity{});
  return name;
}

std::optional<std::string> remove_fixture_directory(const fs::path& path,
                                                    const FolderIdentity& identity) noexcept {
  return remove_home(path, identity);
}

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

/// The whole file, or nothing when it cannot be read, is not a regular file
/// or holds more than FIXTURE_READ_LIMIT bytes. A link is read as the file
/// it leads to, as kez reads it; a FIFO or device is never waited for: kez
/// may leave anything in a home.
std::optional<std::string> read_bytes(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!file.is_open() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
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
    if (content.size() + static_cast<std::size_t>(got) > FIXTURE_READ_LIMIT)
      return std::nullopt;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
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

ExitStatus exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? ExitStatus{WEXITSTATUS(wait_status), std::nullopt}
                                : ExitStatus{std::nullopt, WTERMSIG(wait_status)};
}

/// A started kez, leader of its own process group. Whatever ends the run,
/// everything it started is ended before its checks: its group is killed,
/// and so is every process below the suite, which on Linux includes those
/// that left the group (the suite is their subreaper); then all are reaped,
/// within END_PROCESSES_BOUND, whether or not kez stayed in its group.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) { note_kez_process(pid); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!ended_)
      end_everything();
  }

  /// Kills kez's process group, and kez itself unless it was reaped (its
  /// pid may then belong to another process), wherever it moved.
  void kill() const noexcept {
    ::kill(-pid_, SIGKILL);
    if (!status_)
      ::kill(pid_, SIGKILL);
  }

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
    if (result == pid_)
      status_ = exit_status(wait_status);
    return status_;
  }

  /// Ends kez, if it still runs, and everything it started, and reaps them;
  /// returns the processes other than kez that were still running.
  std::vector<StrayProcess> end_everything() noexcept {
    ended_ = true;
    std::vector<StrayProcess> strays;
    try {
      const auto deadline = std::chrono::steady_clock::now() + END_PROCESSES_BOUND;
      std::vector<pid_t> seen;
      while (true) {
        kill();
        reap_without_waiting();
        const std::vector<pid_t> below = processes_below(::getpid());
        if (below.empty() || std::chrono::steady_clock::now() >= deadline)
          break;
        for (const pid_t pid : below) {
          const std::optional<ProcessStat> stat = process_stat(pid);
          if (pid != pid_ && stat && stat->state != 'Z' &&
              std::ranges::find(seen, pid) == seen.end()) {
            seen.push_back(pid);
            strays.push_back({pid, stat->name});
          }
          ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (...) {
      // Out of memory while looking: what was killed stays killed.
      kill();
    }
    return strays;
  }

 private:
  // Every ended child of the suite is one of this run's: kez, or what it
  // left to the suite as their subreaper.
  void reap_without_waiting() noexcept {
    int wait_status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(-1, &wait_status, WNOHANG)) > 0) {
      if (reaped == pid_ && !status_)
        status_ = exit_status(wait_status);
    }
  }

  pid_t pid_;
  std::optional<ExitStatus> status_;
  bool ended_ = false;
};

/// One of the child's output streams, read until its end.
struct OutputStream {
  FileDescriptor file;
  CapturedOutput captured;

  void read_available() {
    std::array<char, 65536> buffer{};
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got > 0) {
      captured.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } else if (got == 0) {
      file.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      // A read error leaves the stream's bytes empty rather than partial.
      captured.clear();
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

/// run_kez without its record keeping; what stderr the child wrote goes to
/// `record` when the run fails.
ChildRun run_child(const KezCommand& command, std::string_view label, RunRecord& record) {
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
  // can be killed with everything it started. The suite ignores SIGPIPE and
  // blocks the signals it watches; the child gets the defaults back, as any
  // program started from a shell would.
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
    const CapturedOutput& captured;
    int exceptions_at_start = std::uncaught_exceptions();
    ~KeepPartialStderr() {
      if (std::uncaught_exceptions() > exceptions_at_start)
        record.stderr_output = captured;
    }
  } keep_partial_stderr{record, standard_error.captured};

  const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
  while (true) {
    throw_if_interrupted();
    const bool outputs_open = standard_output.file.is_open() || standard_error.file.is_open();
    if (!outputs_open && child.poll_exit(label))
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child.kill();
      fail(fmt::format("{}: timed out after {} s; its process group was killed", label,
                       RUN_TIMEOUT.count()));
    }
    std::vector<pollfd> watched;
    if (interrupt_state().wake_read >= 0)
      watched.push_back({interrupt_state().wake_read, POLLIN, 0});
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
  const ExitStatus status = *child.poll_exit(label);
  std::vector<StrayProcess> strays = child.end_everything();
  return {{status, std::move(standard_output.captured), std::move(standard_error.captured)},
          std::move(strays)};
}

/// Why the spool at `path` is not opened, or nothing when it may be: it and
/// the journal files SQLite would open beside it must be regular files (a
/// FIFO would block the opening for ever, and a link leads elsewhere).
// A link is read as what it leads to, as kez and SQLite read it; SQLite
// keeps its journal files beside the file the link leads to.
std::optional<std::string> spool_refusal(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return os_error(errno);
  if (!S_ISREG(info.st_mode))
    return std::string("not a regular file");
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  if (error)
    return error.message();
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string companion = target.string() + suffix;
    if (::stat(companion.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return fmt::format("{} is not a regular file",
                         escape_text(fs::path(companion).filename().string(), false));
  }
  return std::nullopt;
}

/// True when the system reports nothing at all at `path` (not even a link).
bool nothing_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

/// The sentinel as the context shows it.
std::string describe_sentinel(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return "absent";
  if (!S_ISREG(info.st_mode))
    return "not a regular file";
  if (static_cast<std::uint64_t>(info.st_size) > FIXTURE_READ_LIMIT)
    return fmt::format("{} bytes, more than the suite reads", info.st_size);
  const std::optional<std::string> sentinel = read_bytes(path);
  return sentinel ? debug_form(*sentinel) : "cannot be read";
}

#endif  // _WIN32

}  // namespace

/// True when `name` matches the GoogleTest wildcard `pattern` ('*' any
/// text, '?' one character).
bool wildcard_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::pair<std::size_t, std::size_t> > star;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = {p++, n};
    } else if (star) {
      p = star->first + 1;
      n = ++star->second;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

/// True when GoogleTest's `filter` (positive patterns, then after '-' the
/// negative ones, each list ':'-separated) selects the test `name`.
bool filter_selects(std::string_view filter, std::string_view name) {
  const std::size_t dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  const std::string_view negative =
      dash == std::string_view::npos ? std::string_view{} : filter.substr(dash + 1);
  const auto any_matches = [name](std::string_view patterns) {
    while (true) {
      const std::size_t colon = patterns.find(':');
      if (wildcard_matches(patterns.substr(0, colon), name))
        return true;
      if (colon == std::string_view::npos)
        return false;
      patterns.remove_prefix(colon + 1);
    }
  };
  return (positive.empty() ? true : any_matches(positive)) &&
         (negative.empty() ? true : !any_matches(negative));
}

// The frame's unit checks include this file and bring their own entry point.
#ifndef VERSION_CHANGELOG_NO_MAIN
int main(int argc, char** argv) {
#ifdef _WIN32
  install_console_handler();
#else
  // A child that exits without reading its input must not kill the suite.
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever kez starts and leaves comes to the suite when its parent ends,
  // however it left kez's process group, so that each run can end it all.
  // macOS has no subreaper (nor /proc): there only kez's group is ended.
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  install_signal_watcher();
#endif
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
  // A filter that selects nothing would otherwise pass without judging
  // anything. It is judged on the whole registry, not this shard's part of
  // it: a shard may rightly run nothing, a filter may not select nothing.
  const std::string filter = testing::GTEST_FLAG(filter);
  const bool selects_any = std::ranges::any_of(scenarios, [&](const ScenarioDescriptor& scenario) {
    return filter_selects(filter, fmt::format("version_changelog.{}", scenario.name));
  });
  if (!testing::GTEST_FLAG(list_tests) && !selects_any) {
    std::cerr << fmt::format(
        "version_changelog: the filter {} selects no scenario; --gtest_list_tests lists them\n",
        debug_form(testing::GTEST_FLAG(filter)));
    return 1;
  }
  return result;
}
#endif

#endif  // VERSION_CHANGELOG_VOCABULARY_ONLY
