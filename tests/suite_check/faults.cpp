#include "faults.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "row_checks.hpp"
#include "stand_in.hpp"
#include "suite_check_protocol.hpp"

namespace suite_check {

namespace fs = std::filesystem;

// The list is built on the first call and the same object is returned afterwards, so the reference
// stays valid. The fault entries below spell these names out again by hand, so a renamed scenario
// has to be changed there too.
const std::vector<std::string>& scenarios() {
  static const std::vector<std::string> names{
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
  return names;
}

namespace {

// This and the following constants hold messages that the entries below expect. They are built
// during static initialisation and copied into the table by make_faults, so faults() must not be
// called first from another file's static initialiser.
const std::string kNoStdout = "Stop hook must produce no stdout (hotfix-260517-6om); got: x";
const std::string kExit1 = "exit non-zero: ExitStatus(code: 1)";
const std::string kRequireSuccess = "assertion failed: output.status.success()";
// Used as the start of an expected message: what follows differs from run to run, up to the ending
// " \"kez\"" that the entries give separately.
const std::string kLeftOneProcess =
    "kez hook-idle subprocess: left 1 process running after it ended, now killed: ";
const std::string kNoSentinelAfterRun = "expected the sentinel after the run, found nothing";
// The line break and the uneven spaces are part of the message and count in the comparison. "left"
// is the number of rows found and "right" the one row wanted.
const std::string kTwoRows =
    "assertion `left == right` failed: one change must queue exactly one version-change row\n"
    "  left: 2\n right: 1";
// The text does contain 1.10.10, but under "next" while "version" is still 1.10.9. A suite that
// merely searched the sentinel for the new version would not notice.
const std::string kOtherKey =
    R"(sentinel must be a version record holding 1.10.10; got: {"version":"1.10.9","next":"1.10.10"})";
// The folder name after "version_changelog-" changes with each run, so the message is matched by
// this beginning and, for the stray perch, by the ending kept in kStrayPerch.
const std::string kSilentRowPrefix =
    "a silent run must queue no version-change row in any perch (found one at "
    "{tmpdir}/version_changelog-";
const std::string kStrayPerch = "/kezery/stray-perch)";
const std::string kStopHookActiveRow =
    "assertion `left == right` failed: stop_hook_active must short-circuit before spool enqueue "
    "(Pitfall 4)\n  left: 1\n right: 0";
// A folder name that would clear a terminal and print a line like GoogleTest's final verdict if it
// were shown raw. It holds neither a slash nor a NUL, so it is still valid as a single path
// component.
constexpr std::string_view kControlName = "x\x1b[2J\r\n[  PASSED  ] 16 tests.\n";
// The 2 s belong to the short bound, so entries that expect this text also set Suite::ShortBound.
const std::string kTimedOut =
    "kez hook-idle subprocess: timed out after 2 s; its process group was killed";

/// single_step_mismatch_emits_block failing because a query on its perch's
/// spool reached one of the suite's bounds, which `why` names.
ExpectedFailure notice_spool_query_stopped(std::string_view why) {
  // Splits the message around the part of the temporary path that changes; `why` is followed
  // directly by the fixed ending.
  return starting("single_step_mismatch_emits_block", "the spool {tmpdir}/version_changelog-",
                  "/kezery/test-kez/spool.db " + std::string(why) + "; the query was stopped");
}

/// Replaces the notice's spool's messages by a view over an endless
/// recursive query that never yields a version-change row.
void replace_messages_by_endless_view(StandInRun& run) {
  if (!run.notice)
    return;
  // The view offers the columns id, from_id and body, so queries that use these names are still
  // accepted. Its ids start at 1 and only go up, so `id < 0` is never true: a search for
  // 'version-change' finds no row and has no end to reach.
  for (const SpoolRow& row : run.emitted) {
    run_sql(row.spool,
            "DROP TABLE messages; CREATE VIEW messages AS WITH RECURSIVE n(id) AS "
            "(SELECT 1 UNION ALL SELECT id + 1 FROM n) SELECT id, CASE WHEN id < 0 "
            "THEN 'version-change' ELSE 'other' END AS from_id, 'x' AS body FROM n");
  }
}

/// The "record" fault: one JSON line with what this run was given.
void record_run(StandInRun& run) {
  // The ordered variant writes the keys in the order in which they are set here.
  nlohmann::ordered_json line;
  line["argv"] = std::vector<std::string>(run.argv, run.argv + run.argc);
  line["stdin"] = run.input;
  const std::optional<std::string> override_version = env("QMB_OVERRIDE_PKG_VERSION");
  // An unset variable is recorded as null and one set to an empty string as "", so the record
  // keeps the two apart.
  line["override"] = override_version ? nlohmann::ordered_json(*override_version) : nullptr;
  line["sentinel"] = nullptr;
  line["info"] = nlohmann::ordered_json::object();
  if (run.home) {
    if (run.sentinel_before)
      line["sentinel"] = *run.sentinel_before;
    // Keys the info.json texts by perch folder name. A perch whose file cannot be read gets no
    // key, which differs from one with an empty file.
    for (const fs::path& perch : perch_directories(*run.home)) {
      if (const auto info = read_file(perch / "info.json"))
        line["info"][perch.filename().string()] = *info;
    }
  }
  // Input that is not valid UTF-8 would make dump throw, so bad bytes are replaced instead. Indent
  // -1 keeps the record on one line, as line breaks inside strings are escaped, and O_APPEND lets
  // several runs collect in one file.
  write_file(output_directory() / kRecordFile,
             line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", O_APPEND);
}

/// The failures of a kez hook-idle that exits 1 after doing its work, having
/// written `stderr_text` on stderr.
std::vector<ExpectedFailure> hook_idle_exit_1_failures(std::string_view stderr_text) {
  // Covers the thirteen scenarios other than the three for version-remind. Two of the messages
  // quote stderr, so the text a fault writes there has to be passed in exactly; an empty text fits
  // a fault that writes nothing.
  const std::string err(stderr_text);
  return {
      exactly("block_reason_matches_reference_invariants",
              "kez exited non-zero: ExitStatus(code: 1) stderr=" + err),
      exactly("echo_commune_does_not_spawn_when_version_block_fires", kExit1),
      exactly("first_install_silent_writes_sentinel",
              "exit non-zero: ExitStatus(code: 1) stderr=" + err + " stdout="),
      exactly("kez_echo_commune_guard_skips_emission", kRequireSuccess),
      exactly("kez_message_lands_on_self_perch_spool", kRequireSuccess),
      exactly("malformed_sentinel_treated_as_first_install", kRequireSuccess),
      exactly("multi_step_mismatch_emits_block_with_step_count", kExit1),
      exactly("no_perch_skips_emission", kRequireSuccess),
      exactly("sentinel_equal_no_emit", kRequireSuccess),
      exactly("single_step_mismatch_emits_block", kExit1),
      exactly("step_count_floors_to_one_when_changelog_missing_new_entry", kExit1),
      exactly("stop_hook_active_skips_emission", kRequireSuccess),
      exactly("stop_hook_produces_no_stdout_on_mismatch", kRequireSuccess),
  };
}

/// Rewrites the body of every row the run queued.
template <typename Edit>
void edit_emitted(const StandInRun& run, Edit edit) {
  // The edit works on a copy, so the rows in `run` keep the body as kez queued it while the spool
  // gets the changed one.
  for (const SpoolRow& row : run.emitted) {
    std::string body = row.body;
    edit(body);
    set_body(row, body);
  }
}

/// Queues a version-change row in every perch's spool of `home`.
void queue_everywhere(const fs::path& home) {
  // A plain function that takes just the home, as start_helper is given it together with the path
  // and a delay.
  for (const fs::path& perch : perch_directories(home))
    insert_row(perch / "spool.db", "<qmb-version-changelog>from a helper");
}

/// Marks every psyche perch of `home` as having run the echo-commune step.
void mark_more_done(const fs::path& home) {
  // Like queue_everywhere, this is handed to start_helper. It does not look at whether a notice
  // was queued, since it gets only the home and not the run.
  for (const fs::path& perch : perch_directories(home)) {
    if (perch.filename().string().ends_with("-psyche"))
      write_file(perch / ".more-done", "");
  }
}

/// The fault of signal_to_suite, with no failure expected yet.
Fault signal_to_suite_sent(int signal, const std::string& name) {
  // The hook captures nothing. It learns the signal from SUITE_CHECK_SIGNAL, which the entry's own
  // env field supplies as a decimal number, so one lambda serves all signals.
  return {.name = "kez_sends_" + name + "_to_suite",
          .description = "kez sends " + name + " to the pid its perch names, then runs",
          .command = Command::HookIdle,
          .before =
              [](StandInRun& run) {
                // Without a home the number is left empty, which also skips the listener_pid call
                // below that needs the home.
                const std::string number = run.home ? env("SUITE_CHECK_SIGNAL").value_or("") : "";
                if (!number.empty())
                  ::kill(listener_pid(*run.home), std::stoi(number));
              },
          .failures = {},
          .only_scenario = "sentinel_equal_no_emit",
          .env = {{"SUITE_CHECK_SIGNAL", std::to_string(signal)}}};
}

/// A fault that sends `signal` to the pid the perch gives as its listener's
/// (the suite's), then lets kez run. A signal whose default is to be ignored
/// harms nothing and fails nothing; any other fails the scenario.
Fault signal_to_suite(int signal, const std::string& name, bool ignored_by_default = false) {
  Fault fault = signal_to_suite_sent(signal, name);
  // For a signal ignored by default the failure list stays empty, which means that the suite has
  // to pass as if nothing had happened. For the others the message is matched around the pid,
  // which differs from run to run.
  if (!ignored_by_default) {
    fault.failures = {starting("sentinel_equal_no_emit",
                               "kez hook-idle subprocess: " + name + " sent to the suite by pid ",
                               " \"kez\"")};
  }
  return fault;
}

/// Moves every spool of the home aside and puts a link to it in its place.
void hide_spools_behind_links(const StandInRun& run) {
  // Needs run.home to be set, which callers make sure of directly or by acting only after a
  // notice.
  for (const fs::path& perch : perch_directories(*run.home)) {
    std::error_code error;
    // With the error_code overload a perch without a spool counts as "no regular file" instead of
    // throwing.
    if (fs::is_regular_file(perch / "spool.db", error)) {
      // The rename has to come first, because a link cannot be created under a name that is taken.
      // The link's target is relative and so is looked up inside the perch itself, which keeps it
      // working if the home is moved.
      fs::rename(perch / "spool.db", perch / "spool-kept.db");
      fs::create_symlink("spool-kept.db", perch / "spool.db");
    }
  }
}

/// A fault where kez version-remind, refusing a version, leaves at the
/// sentinel's path what `plant` makes, which no sentinel reader takes.
Fault refused_version_leaves(const std::string& what, void (*plant)(const fs::path&)) {
  // Shared by all calls: each adds its planter under the name `what`. The hook captures nothing,
  // so it finds its planter again through this list and the SUITE_CHECK_PLANT value from the
  // entry's env field.
  static std::vector<std::pair<std::string, void (*)(const fs::path&)>> planters;
  planters.emplace_back(what, plant);
  return {.name = "refused_version_leaves_" + what + "_sentinel",
          .description = "kez version-remind refusing a version leaves a " + what + " sentinel",
          .command = Command::VersionRemind,
          .after =
              [](StandInRun& run) {
                const std::string kind = env("SUITE_CHECK_PLANT").value_or("");
                // Leaves the run alone when no version was given, when there is no sentinel path
                // or when the version is well formed, since the fault concerns refused versions.
                if (run.argc <= 2 || !run.sentinel_path || plain_semver(run.argv[2]))
                  return;
                for (const auto& [name, planter] : planters) {
                  if (name == kind)
                    planter(*run.sentinel_path);
                }
              },
          .failures = {exactly("version_remind_non_semver_exits_1",
                               "sentinel must not be written on validation failure")},
          .only_scenario = "version_remind_non_semver_exits_1",
          .env = {{"SUITE_CHECK_PLANT", what}}};
}

// Builds the table in one go. Fields that an entry leaves out keep the defaults of Fault, and an
// entry without failures describes a change that the suite has to tolerate. The calls to
// refused_version_leaves and signal_to_suite run while the list is being built.
std::vector<Fault> make_faults() {
  return {
      {.name = "no_fault", .description = "behaves exactly like kez"},
      {.name = "stdout_x_after_notice",
       .description = "writes an x on stdout after queueing a notice",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // The x appears only after a notice, so scenarios that stay silent keep an empty
             // stdout and are not listed as failing.
             if (run.notice)
               write_all(STDOUT_FILENO, "x");
           },
       .failures =
           {
               exactly("block_reason_matches_reference_invariants", kNoStdout),
               exactly("echo_commune_does_not_spawn_when_version_block_fires", kNoStdout),
               exactly("multi_step_mismatch_emits_block_with_step_count", kNoStdout),
               exactly("single_step_mismatch_emits_block",
                       "Stop hook must produce no stdout (transport changed to spool, "
                       "hotfix-260517-6om); got: x"),
               exactly("stop_hook_produces_no_stdout_on_mismatch",
                       "Stop hook must produce empty stdout on mismatch (hotfix-260517-6om "
                       "transport); got: x"),
           }},
      {.name = "hook_idle_exits_1",
       .description = "kez hook-idle exits 1 after doing its work",
       .command = Command::HookIdle,
       .after = [](StandInRun& run) { run.exit_code = 1; },
       .failures = hook_idle_exit_1_failures("")},
      {.name = "sanitizer_report_and_exit_1",
       .description = "kez hook-idle writes a sanitizer report and exits 1 after doing its work",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // The report goes out before the exit code is set, and the same constant is passed to
             // hook_idle_exit_1_failures, so the messages that quote stderr are expected to
             // contain it.
             write_all(STDERR_FILENO, kSanitizerReport);
             run.exit_code = 1;
           },
       .failures = hook_idle_exit_1_failures(kSanitizerReport),
       .check = check_sanitizer_report_context},
      {.name = "step_count_zero_without_running_section",
       .description = "a notice counts 0 steps when the changelog lacks the running version",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // Acts only on a notice whose running version is known and has no changelog section;
             // a notice with a section keeps its true count.
             if (!run.notice || run.running.empty() || changelog_has_section(run.running))
               return;
             // A missing section leaves a count of 1 as the lowest allowed value. Turning that 1
             // into 0 gives the notice that would appear without the lower limit; any other count
             // stays, as the whole tag has to match.
             edit_emitted(run, [](std::string& body) {
               replace_all(body, "<step_count>1</step_count>", "<step_count>0</step_count>");
             });
           },
       .failures = {starting("step_count_floors_to_one_when_changelog_missing_new_entry",
                             "step_count must floor to 1 (defect 1); got: "
                             "<qmb-version-changelog>\n")}},
      {.name = "row_queued_twice",
       .description = "every notice is queued twice",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             // Inserts the same body into the same spool again, so the copy differs from the
             // original in nothing but being a second row.
             for (const SpoolRow& row : run.emitted)
               insert_row(row.spool, row.body);
           },
       .failures =
           {
               exactly("step_count_floors_to_one_when_changelog_missing_new_entry",
                       "assertion `left == right` failed: exactly one version-change "
                       "row expected\n  left: 2\n right: 1"),
               exactly("single_step_mismatch_emits_block", kTwoRows),
               exactly("multi_step_mismatch_emits_block_with_step_count", kTwoRows),
               exactly("kez_message_lands_on_self_perch_spool", kTwoRows),
               exactly("echo_commune_does_not_spawn_when_version_block_fires", kTwoRows),
               exactly("block_reason_matches_reference_invariants", kTwoRows),
           }},
      {.name = "sentinel_new_version_in_other_key",
       .description =
           "after a notice the sentinel keeps the old version, the new one in another key",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // The old record is needed as a base, so a run without a previous sentinel is
             // skipped.
             if (run.notice && run.sentinel_before) {
               // Starts from the text before the run and adds the new version under another key.
               // From {"version":"1.10.9"} this makes {"version":"1.10.9","next":"1.10.10"}, in
               // exactly the key order that kOtherKey expects.
               nlohmann::ordered_json record = nlohmann::ordered_json::parse(*run.sentinel_before);
               record["next"] = run.running;
               write_file(*run.sentinel_path, record.dump());
             }
           },
       .failures =
           {
               exactly("single_step_mismatch_emits_block", kOtherKey),
               exactly("stop_hook_produces_no_stdout_on_mismatch", kOtherKey),
               exactly("echo_commune_does_not_spawn_when_version_block_fires", kOtherKey),
           }},
      {.name = "notice_also_in_other_perches",
       .description = "a notice is queued in every other perch's spool too",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             // The original row stays where kez put it, and the other perches get copies.
             for (const SpoolRow& row : run.emitted) {
               for (const fs::path& perch : perch_directories(*run.home)) {
                 // Skips the perch that owns the row. Without this it would get a second row, and
                 // the failure would be about the count instead of the place.
                 if (perch != row.spool.parent_path())
                   insert_row(perch / "spool.db", row.body);
               }
             }
           },
       .failures = {starting("echo_commune_does_not_spawn_when_version_block_fires",
                             "the version-change row must be queued in the session's own perch "
                             "only (found one at {tmpdir}/version_changelog-",
                             "/kezery/test-live-psyche)")}},
      {.name = "silent_paths_queue_into_new_perch",
       .description = "on the stop_hook_active and guard paths a notice goes to a new perch",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // Just the value "1" counts as the guard being set; an unset variable and any other
             // value do not.
             const bool guarded = env("KEZ_ECHO_COMMUNE").value_or("") == "1";
             // Searches the raw input without parsing it, so it matches the compact spelling
             // without a space after the colon.
             const bool active = run.input.contains(R"("stop_hook_active":true)");
             if (!run.home || !(guarded || active))
               return;
             const fs::path perch = *run.home / "kezery" / "stray-perch";
             // Makes the missing parent folders as well and accepts a perch that is already there,
             // so it works whatever the run left in the home.
             fs::create_directories(perch);
             insert_row(perch / "spool.db", "<qmb-version-changelog>on a silent path");
           },
       .failures =
           {
               starting("stop_hook_active_skips_emission", kSilentRowPrefix, kStrayPerch),
               starting("kez_echo_commune_guard_skips_emission", kSilentRowPrefix, kStrayPerch),
           }},
      {.name = "sentinel_left_at_old_version",
       .description = "the sentinel keeps the old version after a notice",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // Puts back the exact bytes from before the run. A run that began without a sentinel
             // has nothing to restore and is left alone.
             if (run.notice && run.sentinel_before)
               write_file(*run.sentinel_path, *run.sentinel_before);
           },
       .failures =
           {
               exactly("single_step_mismatch_emits_block",
                       R"(sentinel must be rewritten to NEW version; got: {"version":"1.10.9"})"),
               exactly("stop_hook_produces_no_stdout_on_mismatch",
                       R"(assertion failed: sentinel.contains("1.10.10"))"),
               exactly(
                   "echo_commune_does_not_spawn_when_version_block_fires",
                   R"(sentinel must be rewritten to NEW version on the mismatch path; got: {"version":"1.10.9"})"),
           }},
      {.name = "more_done_in_psyche_perch",
       .description = "a notice also creates .more-done in every psyche perch",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             for (const fs::path& perch : perch_directories(*run.home)) {
               if (perch.filename().string().ends_with("-psyche"))
                 write_file(perch / ".more-done", "");
             }
           },
       .failures = {starting("echo_commune_does_not_spawn_when_version_block_fires",
                             ".more-done was created at {tmpdir}/version_changelog-",
                             "/kezery/test-live-psyche/.more-done — version-block "
                             "emission should have early-returned BEFORE "
                             "spawn_echo_commune_if_live (REVIEW-FIX #2 broken)")}},
      {.name = "row_moved_to_psyche_spool",
       .description = "a live perch's notice moves to its psyche perch's spool",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             for (const SpoolRow& row : run.emitted) {
               const fs::path perch = row.spool.parent_path();
               // The last argument turns parse exceptions off. A missing or broken info.json gives
               // a value that is not an object, and the row then stays in its own spool.
               const nlohmann::json info = nlohmann::json::parse(
                   read_file(perch / "info.json").value_or(""), nullptr, false);
               // The psyche perch is a sibling folder with a longer name, for example
               // test-live-psyche next to test-live.
               const fs::path psyche =
                   perch.parent_path() / (perch.filename().string() + "-psyche");
               std::error_code error;
               // Both conditions must hold before the row moves: the perch is in mode "live" and
               // its psyche folder exists. Other perches keep their row, so scenarios without such
               // a pair are not affected.
               if (info.is_object() && info.value("mode", "") == "live" &&
                   fs::is_directory(psyche, error)) {
                 insert_row(psyche / "spool.db", row.body);
                 delete_row(row);
               }
             }
           },
       .failures = {exactly("echo_commune_does_not_spawn_when_version_block_fires",
                            "expected version-change message in spool (mismatch present + "
                            "perch resolved + sentinel mismatched)")}},
      {.name = "init_signoff_envelope_appended",
       .description = "a notice ends in an init_signoff event",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // The event is added after the closing tag, so the block itself stays whole and the
             // failure comes from the extra text alone.
             if (run.notice)
               edit_emitted(run,
                            [](std::string& body) { body += R"(<EVENT type="init_signoff">)"; });
           },
       .failures = {starting("kez_message_lands_on_self_perch_spool",
                             "version-change body must not match INIT_SIGNOFF envelope "
                             "shape: <qmb-version-changelog>\n",
                             R"(</qmb-version-changelog><EVENT type="init_signoff">)")}},
      {.name = "echo_commune_ignored",
       .description = "kez runs without KEZ_ECHO_COMMUNE",
       .command = Command::HookIdle,
       .before = [](StandInRun&) { ::unsetenv("KEZ_ECHO_COMMUNE"); },
       .failures = {exactly("kez_echo_commune_guard_skips_emission",
                            "assertion `left == right` failed: guard must skip spool "
                            "enqueue\n  left: 1\n right: 0")}},
      {.name = "stop_hook_active_ignored",
       .description = "kez gets the hook payload without stop_hook_active",
       .command = Command::HookIdle,
       .before =
           [](StandInRun& run) {
             // Parses without exceptions, so input that is not JSON reaches kez unchanged.
             nlohmann::ordered_json payload =
                 nlohmann::ordered_json::parse(run.input, nullptr, false);
             // erase returns how many keys it removed. The payload is written out again only if
             // the key was there, so other runs get their input byte for byte.
             if (payload.is_object() && payload.erase("stop_hook_active") > 0)
               run.input = payload.dump();
           },
       .failures = {exactly("stop_hook_active_skips_emission",
                            "assertion `left == right` failed: stop_hook_active must "
                            "short-circuit before spool enqueue (Pitfall 4)\n  left: 1\n "
                            "right: 0")}},
      {.name = "equal_sentinel_rewritten_with_newline",
       .description = "a sentinel already at the running version gains a newline",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // Compares with the compact form, such as {"version":"1.10.10"}, so a sentinel that
             // holds the same version with other spacing or more keys is not touched.
             if (!run.sentinel_before ||
                 *run.sentinel_before != nlohmann::json{{"version", run.running}}.dump())
               return;
             // Appends to what is there after the run. The JSON means the same as before, so the
             // suite catches this only by comparing the text and not the version.
             if (const auto after = read_file(*run.sentinel_path))
               write_file(*run.sentinel_path, *after + "\n");
           },
       .failures = {exactly("sentinel_equal_no_emit",
                            "assertion `left == right` failed: sentinel must be unchanged\n"
                            R"(  left: "{\"version\":\"1.10.10\"}")"
                            "\n"
                            R"( right: "{\"version\":\"1.10.10\"}\n")")}},
      {.name = "first_install_writes_no_sentinel",
       .description = "a first install leaves no sentinel behind",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // A first install is recognised by the missing sentinel before the run; with one
             // present, the file stays.
             if (!run.sentinel_path || run.sentinel_before)
               return;
             std::error_code ignored;
             fs::remove(*run.sentinel_path, ignored);
           },
       .failures = {exactly("first_install_silent_writes_sentinel",
                            "sentinel must be created; perch dir exists? stderr= stdout=")}},
      {.name = "malformed_sentinel_queues_notice",
       .description = "a malformed sentinel queues a notice in every perch",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.sentinel_malformed)
               return;
             // Writes directly to the spools without looking at what kez queued, because a
             // malformed sentinel is meant to queue nothing.
             for (const fs::path& perch : perch_directories(*run.home))
               insert_row(perch / "spool.db", "<qmb-version-changelog>from a malformed sentinel");
           },
       .failures = {exactly("malformed_sentinel_treated_as_first_install",
                            "assertion `left == right` failed: malformed sentinel must not "
                            "enqueue a version-change row\n  left: 1\n right: 0")}},
      {.name = "malformed_sentinel_garbage_kept",
       .description = "the rewritten sentinel keeps the malformed one's text",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.sentinel_malformed)
               return;
             // Reads the sentinel after kez has rewritten it, so the result holds the right
             // version and the leftover text at once.
             if (const auto after = read_file(*run.sentinel_path)) {
               nlohmann::ordered_json rewritten =
                   nlohmann::ordered_json::parse(*after, nullptr, false);
               if (rewritten.is_object()) {
                 // Keeps the old text as a string under a new key. The file stays valid JSON with
                 // "version" in front, so a check of the version alone would pass.
                 rewritten["previous"] = *run.sentinel_before;
                 write_file(*run.sentinel_path, rewritten.dump());
               }
             }
           },
       .failures = {starting("malformed_sentinel_treated_as_first_install",
                             "rewritten sentinel must not retain garbage; got: "
                             R"({"version":"1.10.10",)")}},
      {.name = "version_remind_exits_2_for_1",
       .description = "kez version-remind exits 2 where kez exits 1",
       .command = Command::VersionRemind,
       .after =
           [](StandInRun& run) {
             // Changes only a normal exit with code 1. Success, other codes and death by a signal
             // pass through as they were.
             if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
               run.exit_code = 2;
           },
       .failures = {starting("version_remind_non_semver_exits_1",
                             "assertion `left == right` failed: non-semver arg must exit 1; "
                             "stderr=",
                             "\n  left: 2\n right: 1")}},
      {.name = "version_remind_writes_before_validating",
       .description = "kez version-remind writes its argument to the sentinel before checking it",
       .command = Command::VersionRemind,
       .before =
           [](StandInRun& run) {
             // Runs before kez, so the argument is in the sentinel before kez judges it. When kez
             // then refuses the version, this text is what remains at the path.
             if (run.argc > 2 && run.sentinel_path)
               write_file(*run.sentinel_path, nlohmann::json{{"version", run.argv[2]}}.dump());
           },
       .failures = {exactly("version_remind_non_semver_exits_1",
                            "sentinel must not be written on validation failure")}},
      {.name = "version_remind_refuses_rollback",
       .description = "kez version-remind refuses a version below the recorded one",
       .command = Command::VersionRemind,
       .before =
           [](StandInRun& run) {
             if (run.argc <= 2)
               return;
             const auto wanted = plain_semver(run.argv[2]);
             const auto recorded =
                 run.sentinel_before ? sentinel_version(*run.sentinel_before) : std::nullopt;
             // With 1.10.10 recorded, asking for 1.10.9 is refused, while an equal or higher
             // version goes on to the real kez. If either version is missing or cannot be read,
             // nothing is refused.
             if (wanted && recorded && *wanted < *plain_semver(*recorded)) {
               std::cerr << "kez version-remind: refusing " << run.argv[2]
                         << ", lower than the recorded " << *recorded << '\n';
               run.exit_code = 1;
             }
           },
       .failures = {exactly("version_remind_rollback_round_trip", kExit1)}},
      {.name = "old_date_left_as_placeholder",
       .description = "a notice shows {old_date} instead of the old release's date",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // Replaces the date that the fixture changelog gives for 1.10.9, in the tag and in
             // the sentence alike, so the text looks as if that slot had not been filled.
             if (run.notice)
               edit_emitted(
                   run, [](std::string& body) { replace_all(body, "2026-05-15", "{old_date}"); });
           },
       .failures = {starting("block_reason_matches_reference_invariants",
                             "reason contains unsubstituted placeholder \"{old_date}\" — "
                             "fmt::format template regression\nfull reason:\n"
                             "<qmb-version-changelog>\n")}},
      {.name = "bts_heading_renamed",
       .description = "a notice's ### BTS heading reads ### Internal",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (run.notice)
               edit_emitted(
                   run, [](std::string& body) { replace_all(body, "### BTS", "### Internal"); });
           },
       .failures = {starting("block_reason_matches_reference_invariants",
                             "reason missing required substring: \"### BTS\"\nfull "
                             "reason:\n<qmb-version-changelog>\n")}},
      {.name = "old_tag_renamed",
       .description = "a notice's <old> tag reads <from>",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (run.notice)
               edit_emitted(run, [](std::string& body) {
                 // Opening and closing tag are renamed together, so the block stays balanced and
                 // only the expected <old> element is missing.
                 replace_all(body, "<old>", "<from>");
                 replace_all(body, "</old>", "</from>");
               });
           },
       .failures =
           {
               starting("block_reason_matches_reference_invariants",
                        "reason missing required substring: \"<old>1.10.9</old>\"\nfull "
                        "reason:\n<qmb-version-changelog>\n<from>1.10.9</from>\n"),
               starting("kez_message_lands_on_self_perch_spool",
                        "got: <qmb-version-changelog>\n<from>1.10.9</from>\n"),
               starting("single_step_mismatch_emits_block",
                        "got: <qmb-version-changelog>\n<from>1.10.9</from>\n"),
           },
       .check = check_missing_pieces_context},
      {.name = "no_kez_next_to_suite",
       .description = "the suite finds no kez at all",
       .failures = {exactly(std::string(kEveryScenario),
                            "kez binary must be built: no file at {kez}")},
       .with_kez = false},
      {.name = "kez_never_exits",
       .description = "kez sleeps until it is killed",
       .before =
           [](StandInRun&) {
             // The pid has to be written before the sleep, since nothing after it runs. It lets
             // the check find out whether this process is really gone.
             write_pid_file(kSleeperPidFile, ::getpid());
             sleep_forever();
           },
       .failures = {exactly("sentinel_equal_no_emit", kTimedOut)},
       .only_scenario = "sentinel_equal_no_emit",
       .suite = Suite::ShortBound,
       .check = check_hung_kez_gone},
      {.name = "grandchild_holds_stdout",
       .description = "kez leaves a child behind that holds its stdout and stderr open",
       .before =
           [](StandInRun&) {
             const pid_t grandchild = ::fork();
             if (grandchild < 0)
               die(std::string("fork: ") + std::strerror(errno));
             if (grandchild == 0)
               sleep_forever();  // holds the inherited stdout and stderr open
             // Reached by the parent alone, as the child never returns from its sleep. The parent
             // then runs kez as usual, so the timeout comes from the open pipes and not from a
             // hanging kez.
             write_pid_file(kGrandchildPidFile, grandchild);
           },
       .failures = {exactly("sentinel_equal_no_emit", kTimedOut)},
       .only_scenario = "sentinel_equal_no_emit",
       .suite = Suite::ShortBound,
       .check = check_grandchild_killed},
      {.name = "output_flood",
       .description = "kez writes 1 MiB on stdout and on stderr, interleaved",
       .after =
           [](StandInRun&) {
             const std::string out = flood_text(1);
             const std::string err = flood_text(2);
             // Alternates the two streams chunk by chunk. A reader that empties one pipe to its
             // end before turning to the other would leave the writer blocked on the full one. The
             // loop follows the length of `out`, so `err` must be at least as long.
             for (std::size_t at = 0; at < out.size(); at += kFloodChunkBytes) {
               write_all(STDOUT_FILENO, std::string_view(out).substr(at, kFloodChunkBytes));
               write_all(STDERR_FILENO, std::string_view(err).substr(at, kFloodChunkBytes));
             }
           },
       .failures = {exactly("first_install_silent_writes_sentinel",
                            "first-install must produce empty stdout (hotfix-260517-6om); "
                            "got stdout: {stdout flood} stderr: {stderr flood}")},
       .only_scenario = "first_install_silent_writes_sentinel"},
      {.name = "read_only_leftovers_in_home",
       .description = "kez leaves a read-only directory in the fixture home",
       .after =
           [](StandInRun& run) {
             if (!run.home)
               return;
             const fs::path locked = *run.home / "suite-check-read-only";
             // mkdir fails if the folder exists, so a second run in the same home neither writes
             // the file again nor records the path twice.
             if (::mkdir(locked.c_str(), 0700) == 0) {
               // The file must be written before the folder's mode becomes 0500, because a folder
               // without write permission takes no new entries. For the same reason the file
               // cannot be deleted later until that mode is changed back.
               write_file(locked / "read-only-file", "kept", O_TRUNC, 0400);
               ::chmod(locked.c_str(), 0500);
               // Notes the path outside the fixture home, so the check still knows what to look
               // for when the home is gone.
               write_file(output_directory() / kLeftoversFile, locked.string() + "\n", O_APPEND);
             }
           },
       .check = check_leftovers_removed},
      {.name = "kez_joins_suite_group_and_hangs",
       .description = "kez moves into the suite's process group and sleeps until killed",
       .before =
           [](StandInRun&) {
             ::setpgid(0, ::getpgid(::getppid()));
             // Once in the suite's process group, this process is not reached by a kill sent to
             // the group it was started in. The pid written here lets the check look for it by
             // number.
             write_pid_file(kSleeperPidFile, ::getpid());
             sleep_forever();
           },
       .failures = {exactly("sentinel_equal_no_emit", kTimedOut)},
       .only_scenario = "sentinel_equal_no_emit",
       .suite = Suite::ShortBound,
       .check = check_hung_kez_gone},
      {.name = "sentinel_left_as_fifo",
       .description = "kez leaves a FIFO where the sentinel was",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.sentinel_path)
               return;
             std::error_code ignored;
             // The old sentinel must go first, because mkfifo fails on a name that exists. Opening
             // a FIFO for reading can block until a writer appears, so the suite has to look at
             // the file type before it opens the path.
             fs::remove(*run.sentinel_path, ignored);
             ::mkfifo(run.sentinel_path->c_str(), 0644);
           },
       .failures = {exactly("sentinel_equal_no_emit", kNoSentinelAfterRun)},
       .only_scenario = "sentinel_equal_no_emit"},
      {.name = "sentinel_left_as_64_gib_sparse_file",
       .description = "kez leaves the sentinel as a 64 GiB sparse file",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // truncate extends the file to 64 * 2^30 = 68719476736 bytes without writing data, so
             // it takes hardly any disk space. A reader that loaded the whole file would still
             // have to hold all of it in memory.
             if (run.sentinel_path && ::truncate(run.sentinel_path->c_str(), off_t{64} << 30) != 0)
               die(std::string("truncate: ") + std::strerror(errno));
           },
       .failures = {exactly("sentinel_equal_no_emit", kNoSentinelAfterRun)},
       .only_scenario = "sentinel_equal_no_emit",
       .check = check_context_says_sentinel_too_large},
      {.name = "helper_queues_after_exit",
       .description = "kez leaves a helper outside its group that queues a notice 0.3 s later",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (run.home)
               start_helper(300, queue_everywhere, *run.home);
           },
       .failures = {starting("stop_hook_active_skips_emission", kLeftOneProcess, " \"kez\"")},
       .only_scenario = "stop_hook_active_skips_emission",
       .check = check_helper_gone},
      {.name = "helper_marks_more_done_after_exit",
       .description = "kez leaves a helper outside its group that writes .more-done 0.3 s later",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // The same delayed helper as in the entry before, this time for the .more-done
             // marker, in the scenario that looks for that file.
             if (run.home)
               start_helper(300, mark_more_done, *run.home);
           },
       .failures = {starting("echo_commune_does_not_spawn_when_version_block_fires",
                             kLeftOneProcess, " \"kez\"")},
       .only_scenario = "echo_commune_does_not_spawn_when_version_block_fires",
       .check = check_helper_gone},
      signal_to_suite(SIGUSR1, "SIGUSR1"),
      signal_to_suite(SIGHUP, "SIGHUP"),
      signal_to_suite(SIGINT, "SIGINT"),
      signal_to_suite(SIGTERM, "SIGTERM"),
      signal_to_suite(SIGURG, "SIGURG", true),
      signal_to_suite(SIGWINCH, "SIGWINCH", true),
      {.name = "version_remind_aborts",
       .description = "kez version-remind writes a line on stderr and dies by SIGABRT",
       .command = Command::VersionRemind,
       .before =
           [](StandInRun&) {
             // A core size limit of 0 keeps the abort below from leaving a core file behind.
             const rlimit no_core{0, 0};
             ::setrlimit(RLIMIT_CORE, &no_core);
             // Written before the abort, so the one scenario message that quotes stderr has text
             // to show. As this is a before hook, the real kez does not run at all.
             write_all(STDERR_FILENO, "kez: aborting\n");
             ::signal(SIGABRT, SIG_DFL);
             ::abort();
           },
       .failures =
           {
               exactly("version_remind_missing_arg_exits_nonzero",
                       "missing positional must exit non-zero (the argument parser emitted the "
                       "exit); got: ExitStatus(signal: 6 (SIGABRT))"),
               exactly("version_remind_non_semver_exits_1",
                       "assertion `left == right` failed: non-semver arg must exit 1; "
                       "stderr=kez: aborting\n\n  left: -1\n right: 1"),
               exactly("version_remind_rollback_round_trip",
                       "exit non-zero: ExitStatus(signal: 6 (SIGABRT))"),
           }},
      {.name = "stdout_nul_and_terminal_escapes",
       .description = "kez writes a NUL, a terminal escape and a carriage return on stdout",
       .command = Command::HookIdle,
       .after =
           [](StandInRun&) { write_all(STDOUT_FILENO, std::string_view("a\0b\x1b[2Jc\r", 9)); },
       .failures = {exactly("first_install_silent_writes_sentinel",
                            "first-install must produce empty stdout (hotfix-260517-6om); "
                            "got stdout: a\\0b\\u{1b}[2Jc\\r stderr: ")},
       .only_scenario = "first_install_silent_writes_sentinel"},
      {.name = "deep_tree_in_home",
       .description = "kez leaves 3000 nested folders in the home and an x on stdout",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // The depth is far above the open_files_limit of 256 set in this entry, so code that
             // keeps one folder open per level would run out of descriptors while walking or
             // removing the tree.
             if (run.home)
               make_deep_tree(*run.home, 3000);
             // This x is what fails the scenario. The tree alone is not expected to, but the
             // failure makes the suite describe a home that contains it.
             write_all(STDOUT_FILENO, "x");
           },
       .failures = {exactly("sentinel_equal_no_emit",
                            "match must produce no stdout (hotfix-260517-6om); got: x")},
       .only_scenario = "sentinel_equal_no_emit",
       .open_files_limit = 256,
       .check = check_context_caps_deep_tree},
      {.name = "spool_messages_an_endless_view",
       .description = "a notice's spool gets a messages view over an endless recursive query",
       .command = Command::HookIdle,
       .after = replace_messages_by_endless_view,
       .failures = {notice_spool_query_stopped("gave no answer within 2 s")},
       .only_scenario = "single_step_mismatch_emits_block",
       .suite = Suite::ShortBound,
       .check = check_context_says_query_stopped},
      // The same with the suite's own bound, which the query's step limit
      // comes before: a few seconds.
      {.name = "spool_messages_an_endless_view_to_the_step_limit",
       .description = "a notice's spool gets a messages view over an endless recursive query, "
                      "judged with the suite's own bound",
       .command = Command::HookIdle,
       .after = replace_messages_by_endless_view,
       .failures = {notice_spool_query_stopped("gave no answer within 200000000 query steps")},
       .only_scenario = "single_step_mismatch_emits_block"},
      {.name = "spool_value_over_limit",
       .description = "a notice's body is grown to 17 MB",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             // hex() writes two characters per byte, so 8500000 zero bytes add 17000000
             // characters. That is just over the limit of 16777216 bytes named in the expected
             // message.
             for (const SpoolRow& row : run.emitted)
               run_sql(row.spool, "UPDATE messages SET body = body || hex(zeroblob(8500000))");
           },
       .failures = {notice_spool_query_stopped("holds a value over 16777216 bytes")},
       .only_scenario = "single_step_mismatch_emits_block"},
      {.name = "spool_behind_link",
       .description = "a notice's spool is moved aside and reached through a link",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // No failures are listed for this entry, so the suite has to find the notice through
             // the link as it would in a plain file.
             if (run.notice)
               hide_spools_behind_links(run);
           }},
      {.name = "silent_row_behind_link",
       .description = "with stop_hook_active a notice is queued in a spool reached through a link",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.home || !run.input.contains(R"("stop_hook_active":true)"))
               return;
             // The row must go in before the spools are hidden: the file is then moved with the
             // row inside, and the link leads to it. The one row is what the expected "left: 1"
             // counts.
             insert_row(*run.home / "kezery" / "test-kez" / "spool.db", "<qmb-version-changelog>");
             hide_spools_behind_links(run);
           },
       .failures = {exactly("stop_hook_active_skips_emission", kStopHookActiveRow)},
       .only_scenario = "stop_hook_active_skips_emission"},
      {.name = "silent_fifo_as_spool",
       .description = "with stop_hook_active kez leaves a FIFO as its perch's spool",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // mkfifo does nothing to a name that exists, so the FIFO appears only if the run
             // itself made no spool there. The suite must report it as unreadable instead of
             // taking it for an empty spool.
             if (run.home && run.input.contains(R"("stop_hook_active":true)"))
               ::mkfifo((*run.home / "kezery" / "test-kez" / "spool.db").c_str(), 0644);
           },
       .failures = {starting("stop_hook_active_skips_emission",
                             "stop_hook_active must short-circuit before spool enqueue (Pitfall "
                             "4): {tmpdir}/version_changelog-",
                             "/kezery/test-kez/spool.db holds what the suite cannot read as a "
                             "spool (not a regular file)")},
       .only_scenario = "stop_hook_active_skips_emission"},
      {.name = "no_perch_row_in_non_utf8_perch",
       .description = "without a perch a notice is queued in a new perch named by a byte 0xff",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // An input of exactly "{}" marks the run as the one without a perch; any other
             // payload leaves this fault idle.
             if (!run.home || run.input != "{}")
               return;
             // The byte 0xff is never valid in UTF-8 but is allowed in a Linux file name. The
             // expected message shows it as the replacement character U+FFFD.
             const fs::path perch = *run.home / "kezery" / "\xff";
             fs::create_directories(perch);
             insert_row(perch / "spool.db", "<qmb-version-changelog>");
           },
       .failures = {starting("no_perch_skips_emission",
                             "assertion `left == right` failed: no-perch case must not create "
                             "any version-change spool row (found one at "
                             "{tmpdir}/version_changelog-",
                             "/kezery/\uFFFD)\n  left: 1\n right: 0")},
       .only_scenario = "no_perch_skips_emission"},
      refused_version_leaves("link",
                             [](const fs::path& sentinel) {
                               // The target is written first and holds valid JSON, so following
                               // the link would find a readable file. The suite can reject this
                               // sentinel only by seeing that the path itself is a link.
                               write_file(sentinel.parent_path() / "elsewhere.json", "{}");
                               fs::create_symlink("elsewhere.json", sentinel);
                             }),
      refused_version_leaves(
          "utf16",
          [](const fs::path& sentinel) { write_file(sentinel, std::string("{\0}\0", 4)); }),
      refused_version_leaves("over_1_mib",
                             [](const fs::path& sentinel) {
                               // One byte over 1 MiB: 1048576 + 1 = 1048577 spaces, the smallest
                               // size that goes past that mark.
                               write_file(sentinel, std::string((std::size_t{1} << 20) + 1, ' '));
                             }),
      {.name = "more_done_in_perch_named_with_controls",
       .description = "a notice writes .more-done in a perch whose name holds ESC, CR, line "
                      "feeds and a forged verdict line",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             const fs::path perch = *run.home / "kezery" / std::string(kControlName);
             fs::create_directories(perch);
             write_file(perch / ".more-done", "");
           },
       .failures = {starting("echo_commune_does_not_spawn_when_version_block_fires",
                             ".more-done found at {tmpdir}/version_changelog-",
                             "/kezery/x\\u{1b}[2J\\r\\n[  PASSED  ] 16 tests.\\n/.more-done — "
                             "early-return on Emitted is broken")},
       .only_scenario = "echo_commune_does_not_spawn_when_version_block_fires",
       .check = check_no_forged_output},
      {.name = "more_done_as_dangling_link",
       .description = "a notice leaves .more-done in the psyche perch as a link that leads nowhere",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             // The target does not exist, so a test that follows links would say that .more-done
             // is missing. The suite has to look at the link itself to see that the name is taken.
             fs::create_symlink("nowhere",
                                *run.home / "kezery" / "test-live-psyche" / ".more-done");
           },
       .failures = {starting("echo_commune_does_not_spawn_when_version_block_fires",
                             ".more-done was created at {tmpdir}/version_changelog-",
                             "/kezery/test-live-psyche/.more-done — version-block emission should "
                             "have early-returned BEFORE spawn_echo_commune_if_live (REVIEW-FIX #2 "
                             "broken)")},
       .only_scenario = "echo_commune_does_not_spawn_when_version_block_fires"},
      {.name = "no_perch_kezery_as_dangling_link",
       .description = "without a perch kez leaves kezery as a link that leads nowhere",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             // A dangling link at the place of the perch folder makes listing it fail. The suite
             // must report that error and not count it as "no perches, so no rows".
             if (run.home && run.input == "{}")
               fs::create_symlink("nowhere", *run.home / "kezery");
           },
       .failures = {starting("no_perch_skips_emission", "cannot list {tmpdir}/version_changelog-",
                             "/kezery to look for perches: No such file or directory")},
       .only_scenario = "no_perch_skips_emission"},
      {.name = "block_of_two_million_lines",
       .description = "a notice's block ends in two million short lines",
       .command = Command::HookIdle,
       .after =
           [](StandInRun& run) {
             if (!run.notice)
               return;
             std::string tail;
             // Two million times the two bytes of "\nx" make 4000000 bytes, which fits into the 4
             // MiB reserved here, so the string does not have to grow in the loop.
             tail.reserve(std::size_t{4} << 20);
             for (int line = 0; line < 2'000'000; ++line)
               tail += "\nx";
             // Capturing the tail by reference is enough, because edit_emitted calls the edit
             // before it returns.
             edit_emitted(run, [&](std::string& body) { body += tail; });
           },
       .only_scenario = "block_reason_matches_reference_invariants",
       .check = check_reference_diff_bounded},
      {.name = "home_replaced_by_link",
       .description = "kez moves the home aside and leaves a link to a folder outside TMPDIR "
                      "in its place",
       .command = Command::VersionRemind,
       .after =
           [](StandInRun& run) {
             if (!run.home)
               return;
             const fs::path outside = output_directory() / std::string(kOutsideFolder);
             fs::create_directories(outside);
             // The file to be preserved: cleaning up the home must remove the link and not go
             // through it into this folder.
             write_file(outside / "kept", "kept");
             ::chmod(outside.c_str(), 0755);
             fs::path moved = *run.home;
             // += appends to the last path component, so the home moves to a sibling folder with
             // "-moved" at the end of its name; /= would have named a folder inside it.
             moved += "-moved";
             fs::rename(*run.home, moved);
             // Possible only after the rename has freed the name. From here on the home's path
             // leads to the outside folder.
             fs::create_symlink(outside, *run.home);
           },
       .only_scenario = "version_remind_missing_arg_exits_nonzero",
       .check = check_outside_untouched},
      {.name = "refusal_buries_semver_in_usage",
       .description = "kez version-remind refuses a version with 'semver' inside 10 KB of usage",
       .command = Command::VersionRemind,
       .before =
           [](StandInRun& run) {
             // Leaves runs without a version and those with a well-formed one to the real kez.
             if (run.argc <= 2 || plain_semver(run.argv[2]))
               return;
             // Puts 5000 characters on each side of the line that matters. No failure is expected,
             // so the suite must search all of stderr, whatever it shortens for display, and must
             // find "SemVer" in that mixed case.
             const std::string usage(5000, 'u');
             write_all(STDERR_FILENO, usage + "\nthe version must be SemVer\n" + usage + "\n");
             // Ends the run from the before hook, so kez adds no message of its own and the text
             // above is all there is on stderr.
             run.exit_code = 1;
           },
       .only_scenario = "version_remind_non_semver_exits_1"},
      {.name = "record_what_kez_is_given",
       .description = "records kez's arguments, input, version override and home",
       .before = record_run,
       .env = {{"QMB_OVERRIDE_PKG_VERSION", "9.9.9"}},
       .check = check_record},
  };
}

}  // namespace

// The table is made on the first call and does not change afterwards, so pointers to its entries
// stay valid until static objects are destroyed at exit.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = make_faults();
  return table;
}

const Fault* find_fault(std::string_view name) {
  const auto found = std::ranges::find(faults(), name, &Fault::name);
  return found == faults().end() ? nullptr : &*found;
}

}  // namespace suite_check
