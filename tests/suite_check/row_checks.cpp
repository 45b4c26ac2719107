/*
 * Looks at what a finished run of the suite left behind: the failure contexts in its stderr, the
 * JSON record of its kez runs, the pid files in the output directory, and the remains of the
 * fixture homes. The helpers in the unnamed namespace cut out the text to compare or rebuild the
 * bytes to expect, and the check functions take their input from the Context alone. The suite must
 * have ended before a check runs, because the texts are compared as complete and the processes are
 * expected to be gone or about to go.
 */
#include "row_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "stand_in.hpp"
#include "suite_check_protocol.hpp"

namespace suite_check {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Checks `pid`, a process the stand-in started, is gone: reaped by its
/// parent, by the suite (the subreaper of what kez leaves), or, when it came
/// here, by this process.
void expect_gone(pid_t pid, std::string_view what) {
  // A process may still be on its way out when the suite ends, so it gets five seconds. The steady
  // clock keeps a change of the system time from shortening or stretching them.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    int status = 0;
    // This comes before the probe below because a zombie still answers kill: a process that has
    // become a child of this one must be reaped here, or the loop would run to its deadline.
    // WNOHANG gives 0 for a child still running and -1 for a process that is no child, and both go
    // on to the probe.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return;
    // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH alone means gone;
    // EPERM would mean a process that exists but may not be signalled.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
      return;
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
  // A missing file and an empty one both become empty text, so one expectation reports either.
  const std::string text = read_file(path).value_or("");
  EXPECT_FALSE(text.empty()) << "the stand-in left no pid in " << path;
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// check_record compares these with the recorded input as text, not as parsed JSON, so even a space
// or the order of the keys counts.
constexpr std::string_view kSession = R"({"session_id":"test-session"})";
constexpr std::string_view kLiveSession = R"({"session_id":"test-session-live"})";
constexpr std::string_view kActiveSession =
    R"({"session_id":"test-session","stop_hook_active":true})";

// Nothing is escaped here, so the arguments must be plain text that needs no JSON escapes. The pid
// goes in twice, which makes the size depend on it: 54321 gives two bytes more than 4321.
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
  // No value here stands for null in the record, which is not the same as an empty string.
  std::optional<std::string> override_version;
  std::optional<std::string> sentinel;
  std::vector<std::string> perches;  // ids whose info.json existed before the run
};

/// The failure context the suite wrote for `scenario`: from its header up to
/// the next one or the end of stderr; empty when there is none.
std::string failure_context(const std::string& stderr_text, std::string_view scenario) {
  // The " at " after the name keeps a scenario from matching another one whose name merely begins
  // with it.
  const std::string marker = "(scenario " + std::string(scenario) + " at ";
  const std::size_t named = stderr_text.find(marker);
  if (named == std::string::npos)
    return {};
  // The marker stands behind its header, so the block's start is the last header at or before the
  // marker.
  const std::size_t begin = stderr_text.rfind(kContextHeader, named);
  if (begin == std::string::npos)
    return {};
  // Searching from the marker, not from begin, skips the block's own header; otherwise the block
  // would come out empty.
  const std::size_t end = stderr_text.find(kContextHeader, named);
  return stderr_text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Makes text match only itself inside a regular expression. "spool.db" becomes "spool\.db", since
// a bare dot would accept any character there.
std::string regex_escape(std::string_view text) {
  static const std::string_view special = R"(\^$.|?*+()[]{}/)";
  std::string escaped;
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos)
      escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

// The fixture home differs from run to run, so its path is first read out of the block, checked,
// and then put into the expected text. That text is one regular expression made of escaped
// literals, with open patterns only where a value may vary.
void check_sanitizer_report_context(const Context& context) {
  const std::string block =
      failure_context(context.suite_stderr, "single_step_mismatch_emits_block");
  ASSERT_FALSE(block.empty()) << "no failure context for single_step_mismatch_emits_block";
  std::smatch home_match;
  ASSERT_TRUE(std::regex_search(block, home_match, std::regex("\n  fixture home ([^\n]+):\n")))
      << block;
  const std::string home = home_match[1];
  EXPECT_TRUE(home.starts_with(context.tmpdir.string() + "/version_changelog-")) << home;

  // The context shows each stderr line in quotes, indented by six spaces. getline drops the line
  // ends, so a report "a\nb\n" gives two quoted lines and no empty third one.
  std::string report_lines;
  std::istringstream report{std::string(kSanitizerReport)};
  for (std::string line; std::getline(report, line);)
    report_lines += "      \"" + line + "\"\n";
  const auto literal = [](std::string_view text) { return regex_escape(text); };
  // The listener's info.json carries the suite's pid, so its size has to be worked out for this
  // run instead of being written as a constant.
  const std::string info_size = std::to_string(
      info_bytes("test-kez", "listen", "test-session", "listener", context.suite_pid).size());
  // The whole block; only the lines of the check and the spool's size vary.
  const std::string expected =
      literal(kContextHeader) +
      R"(  failed check: (\S+):(\d+) \(scenario single_step_mismatch_emits_block at \1:(\d+)\)\n)" +
      literal(
          "  kez run 1 of 1 (kez hook-idle subprocess):\n"
          "    command: \"" +
          (context.dir / "kez").string() +
          "\" \"hook-idle\"\n"
          "    environment changes:\n"
          "      QMB_HOME=\"" +
          home +
          "\"\n"
          "      CLAUDE_PLUGIN_ROOT=\"" +
          home +
          "\"\n"
          "      HOME=\"" +
          home +
          "\"\n"
          "      USERPROFILE=\"" +
          home +
          "\"\n"
          "      QMB_OVERRIDE_PKG_VERSION=\"1.10.10\"\n"
          "      QMB_TRAMPOLINE_GUARD=\"1\"\n"
          "      KEZ_ECHO_COMMUNE removed\n"
          "      KEZ_SESSION_ID removed\n"
          "      KEZ_HANDOFF_CHILD removed\n"
          "      KEZ_SKIP_RESUME removed\n"
          "    standard input: \"{\\\"session_id\\\":\\\"test-session\\\"}\"\n"
          "    ended: ExitStatus(code: 1)\n"
          "    stderr (" +
          std::to_string(kSanitizerReport.size()) + " bytes):\n" + report_lines +
          "  fixture home " + home +
          ":\n"
          "    .kez.lock (0 bytes)\n"
          "    CHANGELOG.md (312 bytes)\n"
          "    kezery/\n"
          "    kezery/test-kez/\n"
          "    kezery/test-kez/info.json (" +
          info_size +
          " bytes)\n"
          "    kezery/test-kez/ready (0 bytes)\n") +
      R"(    kezery/test-kez/spool\.db \(\d+ bytes\)\n)" +
      literal(
          "    last-seen-version.json (21 bytes)\n"
          "  sentinel: \"{\\\"version\\\":\\\"1.10.10\\\"}\"\n"
          "  spool kezery/test-kez/spool.db, version-change rows:\n"
          "    id 1: \"<qmb-version-changelog>\"\n");
  // The sizes describe the home after kez ran: the sentinel {"version":"1.10.10"} has 21 bytes,
  // while the 1.10.9 one from before the run had 20.
  std::smatch lines;
  // regex_match must consume the whole block, so an extra, missing or reordered line fails. Group
  // 1 is the source file, which \1 demands again for the declaration; groups 2 and 3 are the two
  // line numbers compared below.
  ASSERT_TRUE(std::regex_match(block, lines, std::regex(expected))) << "failure context:\n"
                                                                    << block;
  // The failed check sits in the scenario's body, after its declaration.
  EXPECT_GT(std::stoi(lines[2]), std::stoi(lines[3])) << block;
}

void check_missing_pieces_context(const Context& context) {
  for (const std::string_view scenario :
       {"kez_message_lands_on_self_perch_spool", "single_step_mismatch_emits_block"}) {
    const std::string block = failure_context(context.suite_stderr, scenario);
    // The text runs from the end of the failed-check line to the start of the kez run, so it also
    // proves that the old-version marker is the only piece listed as missing.
    EXPECT_TRUE(
        block.contains(")\n  missing from the block: \"<old>1.10.9</old>\"\n  kez run 1 of 1 "))
        << "failure context of " << scenario << ":\n"
        << block;
  }
  // Its message names the missing marker already.
  const std::string block =
      failure_context(context.suite_stderr, "block_reason_matches_reference_invariants");
  // An empty block contains nothing and would pass the next expectation, so the block must be
  // shown to exist first.
  EXPECT_FALSE(block.empty());
  EXPECT_FALSE(block.contains("missing from the block")) << block;
}

// Compares the record, one JSON object per line, with a table of seventeen runs, by position. The
// labels in the table only name a run in failure messages; they are not compared, so a new
// scenario must be entered at its place in the name order.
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

  // A missing record file reads as empty text and gives no runs, which the count below reports. A
  // line that is not JSON makes parse throw and so fails the test.
  std::vector<nlohmann::json> runs;
  std::istringstream lines(read_file(context.output / kRecordFile).value_or(""));
  for (std::string line; std::getline(lines, line);)
    runs.push_back(nlohmann::json::parse(line));
  // This has to stop the check: the loop uses the same index for both lists, and a surplus run
  // would read past the end of expected.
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
    // The record must hold both keys, because operator[] on a const object cannot add a missing
    // one. Null says the variable or file was absent, as opposed to empty.
    const auto optional_text = [&](const char* key) -> std::optional<std::string> {
      return run[key].is_null() ? std::nullopt : std::optional(run[key].get<std::string>());
    };
    EXPECT_EQ(optional_text("override"), want.override_version);
    EXPECT_EQ(optional_text("sentinel"), want.sentinel);
    // The two perches of the live session have a mode, session and state of their own; other ids
    // get the plain listener's values. Each info.json names the suite's own pid.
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
    // Comparing whole maps catches a perch that should not be there as well as one that is missing
    // or has other bytes.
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

void check_hung_kez_gone(const Context& context) {
  expect_gone(read_pid(context.output / kSleeperPidFile), "the hung kez");
}

void check_grandchild_killed(const Context& context) {
  // The suite, the subreaper of what kez leaves, reaped it itself.
  expect_gone(read_pid(context.output / kGrandchildPidFile), "the grandchild");
}

void check_helper_gone(const Context& context) {
  expect_gone(read_pid(context.output / kHelperPidFile), "the helper");
}

void check_context_says_sentinel_too_large(const Context& context) {
  const std::string block = failure_context(context.suite_stderr, "sentinel_equal_no_emit");
  // The number is 64 GiB (64 × 1024 × 1024 × 1024). The line breaks at both ends pin the whole
  // line, so no content may follow the size.
  EXPECT_TRUE(block.contains("\n  sentinel: 68719476736 bytes, more than the suite reads\n"))
      << block;
}

void check_context_says_query_stopped(const Context& context) {
  const std::string block =
      failure_context(context.suite_stderr, "single_step_mismatch_emits_block");
  EXPECT_TRUE(
      block.contains("\n    [... no further answer within 2 s; the query was stopped ...]\n"))
      << block;
}

void check_no_forged_output(const Context& context) {
  // An escape character could start a terminal control, and a carriage return could let later text
  // overwrite the start of a line.
  EXPECT_FALSE(context.suite_stdout.contains('\x1b')) << context.suite_stdout;
  EXPECT_FALSE(context.suite_stdout.contains('\r')) << context.suite_stdout;
  // The leading line break matters: the same words quoted inside a line are accepted. The row
  // needs at least one failing scenario, since GoogleTest prints this very line when all sixteen
  // pass.
  EXPECT_FALSE(context.suite_stdout.contains("\n[  PASSED  ] 16 tests.")) << context.suite_stdout;
  EXPECT_FALSE(context.suite_stderr.contains('\x1b'));
}

void check_reference_diff_bounded(const Context& context) {
  // Only the first 4096 bytes go into the message, so that a failure here does not itself print a
  // flood.
  EXPECT_TRUE(context.suite_stderr.contains("(no diff: the reference has "))
      << context.suite_stderr.substr(0, 4096);
  // The limit is 64 × 1024 = 65536 bytes for the whole of stderr, not just for the note.
  EXPECT_LT(context.suite_stderr.size(), std::size_t{64} << 10);
}

void check_outside_untouched(const Context& context) {
  const fs::path outside = context.output / std::string(kOutsideFolder);
  struct stat info {};
  // lstat does not follow links, so the mode checked below belongs to the folder itself and not to
  // something it points to.
  ASSERT_EQ(::lstat(outside.c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits: a directory's 040755
  // becomes 0755, and an added sticky bit would show as 01755.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  EXPECT_EQ(read_file(outside / "kept"), "kept");
  EXPECT_FALSE(context.suite_stderr.contains("could not remove the fixture home"))
      << context.suite_stderr;
}

void check_context_caps_deep_tree(const Context& context) {
  const std::string block = failure_context(context.suite_stderr, "sentinel_equal_no_emit");
  // Builds the line of the deepest folder listed: four spaces, then 32 times "d" with 31 slashes
  // between them. The first level takes no slash because paths are shown relative to the home.
  std::string deepest = "    ";
  for (int level = 0; level < 32; ++level)
    deepest += level == 0 ? "d" : "/d";
  EXPECT_TRUE(block.contains("\n" + deepest + "/\n")) << block;
  // The folder at level 32 is listed, but nothing at level 33 may be.
  EXPECT_FALSE(block.contains(deepest + "/d/")) << block;
  EXPECT_TRUE(block.contains("\n    [... folders below 32 levels not listed ...]\n")) << block;
}

void check_leftovers_removed(const Context& context) {
  // One per fixture home that kez ran in (the malformed-sentinel scenario
  // builds two), each inside TMPDIR and gone now.
  std::istringstream lines(read_file(context.output / kLeftoversFile).value_or(""));
  std::vector<std::string> planted;
  for (std::string line; std::getline(lines, line);)
    planted.push_back(line);
  // Without this count a missing or empty list would pass, as the loop below would have nothing to
  // check. Sixteen scenarios with one home each and one more for the malformed sentinel make 17.
  EXPECT_EQ(planted.size(), 17u);
  for (const std::string& path : planted) {
    EXPECT_TRUE(path.starts_with(context.tmpdir.string() + "/")) << path;
    // symlink_status looks at the entry itself, so a link left behind counts as existing even when
    // its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
}

}  // namespace suite_check
