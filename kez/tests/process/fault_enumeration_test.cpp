// Every failure point enumerated: each command runs once for every numbered
// call through sys/ and every failure kind (sys/fault_point.hpp), with that
// call failing or the process crashing there, until a run never reaches
// the call. After each run the promises must hold, and the untouched runs
// that follow (the next stop, prompt or start) must end where an untouched
// run ends: every notice heard exactly once, the sentinel at the new version.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "home/layout.hpp"
#include "kez_home.hpp"
#include "sys/fault_point.hpp"
#include "tree_state.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A pid far above any the kernel hands out names no process.
constexpr std::int64_t kEndedPid = std::int64_t{1} << 30;

// The failure kinds of sys/fault_point.cpp; each numbers the calls it applies to.
constexpr std::array<std::string_view, 4> kKinds{"eio", "enospc", "eacces", "crash"};

// Runs of neighbouring points started side by side, one home each.
constexpr std::size_t kRunsAtOnce = 4;

// Far more calls than any command makes: a run still reaching the point past it loops.
constexpr int kMostPoints = 1000;

KezRun session_hook(const KezHome& home, std::vector<std::string> args, std::string_view session,
                    std::string_view event, std::string_view source = "startup") {
  KezRun run;
  run.args = std::move(args);
  run.env = {{"HOME", home.root().string()}, {"QMB_HOME", home.home().string()}};
  run.input = json{{"session_id", session}, {"hook_event_name", event}, {"source", source}}.dump();
  return run;
}
KezRun deliver(const KezHome& home, std::string_view session) {
  return session_hook(home, {"deliver"}, session, "UserPromptSubmit");
}
KezRun perch(const KezHome& home, std::string_view session, std::string_view source = "startup") {
  return session_hook(home, {"perch"}, session, "SessionStart", source);
}
KezRun perch_end(const KezHome& home, std::string_view session) {
  return session_hook(home, {"perch", "--end"}, session, "SessionEnd");
}

// One command under faults: the home it starts from, the run, the untouched
// runs after it that must bring every notice to the host once, and the
// texts that tell each notice apart.
struct Scenario {
  std::string_view name;
  std::function<void(const KezHome&)> plant;
  std::function<KezRun(const KezHome&)> command;
  std::function<std::vector<KezRun>(const KezHome&)> after;
  std::vector<std::string> notices;
  // Rows a hand-over cut short leave in both spools until the next run
  // settles them, so only the end is counted.
  bool count_between = true;
  // The one window no order of writes closes: a crash between deliver's
  // commit and its exit loses what it printed (docs/RELIABILITY.md).
  bool crash_may_lose = false;
  // Where a crash can only choose, kez chooses "heard again": a stop that
  // crashes between queuing its notice and moving the sentinel leaves the
  // notice to be queued again once it was delivered (docs/RELIABILITY.md).
  bool crash_may_repeat = false;
};

std::optional<std::string> file_bytes(const fs::path& path) {
  if (!fs::is_regular_file(fs::symlink_status(path))) {
    return fs::exists(fs::symlink_status(path)) ? std::optional<std::string>("(not a file)")
                                                : std::nullopt;
  }
  return read_text(path);
}

std::size_t queued(const KezHome& home, std::string_view notice) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(home.home() / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path spool = it->path() / "spool.db";
    if (!fs::is_regular_file(spool)) {
      continue;
    }
    // A crash mid-transaction leaves a hot journal, which only a writable
    // connection rolls back, as the next kez run would; a crash before the
    // schema leaves a spool without its table, which holds nothing.
    execute_sql(spool, "SELECT count(*) FROM sqlite_master");
    if (query_number(spool, "SELECT count(*) FROM sqlite_master WHERE name = 'messages'") == 0) {
      continue;
    }
    for (const SpoolRow& row : read_spool(spool)) {
      count += row.body.find(notice) != std::string::npos ? 1 : 0;
    }
  }
  return count;
}

// What the host takes from a run: the output of one that exited 0.
bool heard(const KezResult& result, std::string_view notice) {
  return result.exit_code == 0 && result.out.find(notice) != std::string::npos;
}

// Empty when the run ended as a hook of its kind promises to: a Stop hook exits 0 with nothing
// on stdout whatever happens; the others exit 0, or 1 with one line saying why.
std::string broken_exit(const KezRun& run, const KezResult& result, bool may_crash) {
  if (result.timed_out || result.signal != 0) {
    return "the run ends by itself: " + result.describe();
  }
  if (may_crash && result.exit_code == kSimulatedCrashExitCode) {
    return {};
  }
  const auto lines = std::ranges::count(result.err, '\n');
  if (lines > 1 || (!result.err.empty() && !result.err.ends_with('\n'))) {
    return "at most one stderr line: " + result.err;
  }
  if (run.args.front() == "hook-idle"
          ? result.exit_code != 0 || !result.out.empty()
          : result.exit_code != 0 && (result.exit_code != 1 || lines != 1)) {
    return "exit 0, or 1 with its reason on stderr: " + result.describe();
  }
  return {};
}

// Where an untouched run of the scenario leaves the sentinel.
struct Reference {
  std::optional<std::string> sentinel_after_command;
  std::optional<std::string> sentinel_at_end;
};

// One point of one kind being tried, in a home of its own.
struct Trial {
  std::string kind;
  int point = 0;
  KezHome home;
  TempDir log_dir;
  std::map<std::string, std::string> outside;
  std::optional<std::string> sentinel_before;
  std::map<std::string, int> heard_count;
  std::string site;  // what the log says of the point: empty when the run never reached it
  std::string broken;

  fs::path log() const { return log_dir.path() / "reached"; }
  void fail(std::string_view promise, std::string_view detail) {
    if (broken.empty()) {
      broken = fmt::format("{} at call {} ({}): {}: {}", kind, point,
                           site.empty() ? "not reached" : site, promise, detail);
    }
  }
};

// Runs the command in each trial's home, with its point armed (an empty
// kind arms nothing) and the defect named by plant planted at the seam
// (sys/fault_point.cpp; empty: none), then the untouched runs after,
// checking every promise.
void run_trials(const Scenario& scenario, const Reference& reference,
                std::vector<std::unique_ptr<Trial>>& trials, std::string_view plant = {}) {
  std::vector<KezRun> runs;
  for (const auto& trial : trials) {
    scenario.plant(trial->home);
    trial->outside = tree_state(trial->home.root(), {trial->home.home()}, true);
    trial->sentinel_before = file_bytes(trial->home.sentinel());
    KezRun run = scenario.command(trial->home);
    if (!trial->kind.empty()) {
      run.env["KEZ_FAULT"] = fmt::format("{}:{}", trial->kind, trial->point);
      run.env["KEZ_FAULT_LOG"] = trial->log().string();
      if (!plant.empty()) {
        run.env["KEZ_FAULT_PLANT"] = plant;
      }
    }
    runs.push_back(std::move(run));
  }
  const std::vector<KezResult> results = run_kez_together(runs);
  for (std::size_t i = 0; i < trials.size(); ++i) {
    Trial& trial = *trials[i];
    const KezResult& result = results[i];
    // The log's line is "<N> <site> <kind>".
    if (fs::exists(trial.log())) {
      std::istringstream line(read_text(trial.log()));
      std::string number;
      line >> number >> trial.site;
    }
    if (const std::string exit = broken_exit(runs[i], result, trial.kind == "crash");
        !exit.empty()) {
      trial.fail("the hook ends as it promises", exit);
    }
    if (tree_state(trial.home.root(), {trial.home.home()}, true) != trial.outside) {
      trial.fail("nothing is written outside the home", "an entry beside the home changed");
    }
    const std::optional<std::string> sentinel = file_bytes(trial.home.sentinel());
    if (sentinel != trial.sentinel_before && sentinel != reference.sentinel_after_command) {
      trial.fail("the sentinel is whole, old or new", sentinel.value_or("(missing)"));
    }
    const bool moved =
        sentinel != trial.sentinel_before && sentinel == reference.sentinel_after_command;
    for (const std::string& notice : scenario.notices) {
      trial.heard_count[notice] += heard(result, notice) ? 1 : 0;
      if (!scenario.count_between) {
        continue;
      }
      std::size_t count = 0;
      try {
        count = queued(trial.home, notice) + trial.heard_count[notice];
      } catch (const std::exception& e) {
        trial.fail("every spool stays readable", e.what());
        continue;
      }
      if (count > 1) {
        trial.fail("a notice is queued once or not at all", notice + " queued twice");
      }
      if (moved && count == 0) {
        trial.fail("a notice is never lost once the sentinel moved", notice + " is gone");
      }
    }
  }
  // The next stop, prompt or start, untouched, one after another.
  std::vector<std::vector<KezRun>> after;
  std::size_t steps = 0;
  for (const auto& trial : trials) {
    after.push_back(scenario.after(trial->home));
    steps = std::max(steps, after.back().size());
  }
  for (std::size_t step = 0; step < steps; ++step) {
    std::vector<KezRun> step_runs;
    for (std::size_t i = 0; i < trials.size(); ++i) {
      step_runs.push_back(after[i].at(step));
    }
    const std::vector<KezResult> step_results = run_kez_together(step_runs);
    for (std::size_t i = 0; i < trials.size(); ++i) {
      Trial& trial = *trials[i];
      if (const std::string exit = broken_exit(step_runs[i], step_results[i], false);
          !exit.empty()) {
        trial.fail("the next run ends as it promises", exit);
      }
      for (const std::string& notice : scenario.notices) {
        trial.heard_count[notice] += heard(step_results[i], notice) ? 1 : 0;
      }
    }
  }
  for (const auto& trial : trials) {
    for (const std::string& notice : scenario.notices) {
      const int times = trial->heard_count[notice];
      if (times == 0 && !(scenario.crash_may_lose && trial->kind == "crash")) {
        trial->fail("a notice is heard once in the end", notice + " was lost");
      } else if (times > 1 && !(scenario.crash_may_repeat && trial->kind == "crash")) {
        trial->fail("a notice is heard once in the end",
                    fmt::format("{} was heard {} times", notice, times));
      }
    }
    if (file_bytes(trial->home.sentinel()) != reference.sentinel_at_end) {
      trial->fail("the next runs bring the sentinel where an untouched run leaves it",
                  file_bytes(trial->home.sentinel()).value_or("(missing)"));
    }
  }
}

// A prompt first: a notice delivered before the next stop is one that stop
// must not queue again.
std::vector<KezRun> next_stop_and_prompt(const KezHome& home) {
  return {deliver(home, "s"), home.hook_idle("s", kNewVersion), deliver(home, "s")};
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all{
      {.name = "hook-idle, first install",
       .plant = [](const KezHome& home) { home.add_perch("p", "s"); },
       .command = [](const KezHome& home) { return home.hook_idle("s", kNewVersion); },
       .after = next_stop_and_prompt,
       .notices = {}},
      {.name = "hook-idle, upgrade",
       .plant =
           [](const KezHome& home) {
             home.add_perch("p", "s");
             home.record(kOldVersion);
           },
       .command = [](const KezHome& home) { return home.hook_idle("s", kNewVersion); },
       .after = next_stop_and_prompt,
       .notices = {std::string(kNewVersion)},
       .crash_may_repeat = true},
      {.name = "hook-idle, catch-up after a sentinel that could not be replaced",
       .plant =
           [](const KezHome& home) {
             home.add_perch("p", "s");
             home.record(kOldVersion);
             ASSERT_TRUE(kept_hook_promises(run_kez(home.hook_idle("s", kNewVersion))));
             home.record(kOldVersion);
             write_text(home.home() / std::string(kPendingSentinelName), recorded(kNewVersion));
           },
       .command = [](const KezHome& home) { return home.hook_idle("s", kNewVersion); },
       .after = next_stop_and_prompt,
       .notices = {std::string(kNewVersion)},
       .crash_may_repeat = true},
      {.name = "deliver",
       .plant =
           [](const KezHome& home) {
             home.add_perch("p", "s");
             home.queue("p", "peer", "notice A");
             home.queue("p", "peer", "notice B");
           },
       .command = [](const KezHome& home) { return deliver(home, "s"); },
       .after = [](const KezHome& home) { return std::vector<KezRun>{deliver(home, "s")}; },
       .notices = {"notice A", "notice B"},
       .crash_may_lose = true},
      {.name = "perch, taking over an ended session's notices",
       .plant =
           [](const KezHome& home) {
             fs::create_directories(home.perch_dir("session-old"));
             write_text(home.perch_dir("session-old") / "info.json",
                        json{{"session_id", "old"}, {"mode", "listen"}, {"pid", kEndedPid}}.dump());
             home.queue("session-old", "peer", "notice A");
             home.queue("session-old", "peer", "notice B");
           },
       .command = [](const KezHome& home) { return perch(home, "new"); },
       .after =
           [](const KezHome& home) {
             return std::vector<KezRun>{perch(home, "new"), deliver(home, "new")};
           },
       .notices = {"notice A", "notice B"},
       .count_between = false},
      {.name = "perch --end with a notice queued",
       .plant =
           [](const KezHome& home) {
             ASSERT_EQ(run_kez(perch(home, "old")).exit_code, 0);
             home.queue("session-old", "peer", "notice A");
           },
       .command = [](const KezHome& home) { return perch_end(home, "old"); },
       // This process hosts every run, so the next start after a /clear is
       // the one that takes the ended perch over.
       .after =
           [](const KezHome& home) {
             return std::vector<KezRun>{perch_end(home, "old"), perch(home, "new", "clear"),
                                        deliver(home, "new")};
           },
       .notices = {"notice A"}},
      {.name = "version-remind",
       .plant = [](const KezHome& home) { home.record(kOldVersion); },
       .command = [](const KezHome& home) { return home.version_remind(kNewVersion); },
       .after =
           [](const KezHome& home) {
             return std::vector<KezRun>{home.version_remind(kNewVersion)};
           },
       .notices = {}},
  };
  return all;
}

Reference untouched(const Scenario& scenario) {
  KezHome home;
  scenario.plant(home);
  const KezRun command = scenario.command(home);
  const KezResult result = run_kez(command);
  Reference reference{.sentinel_after_command = file_bytes(home.sentinel()), .sentinel_at_end = {}};
  for (const KezRun& run : scenario.after(home)) {
    run_kez(run);
  }
  reference.sentinel_at_end = file_bytes(home.sentinel());
  EXPECT_EQ(broken_exit(command, result, false), "");
  return reference;
}

const Scenario& scenario_named(std::string_view name) {
  const auto scenario = std::ranges::find(scenarios(), name, &Scenario::name);
  if (scenario == scenarios().end()) {
    throw std::invalid_argument("no scenario " + std::string(name));
  }
  return *scenario;
}

// One command under one failure kind: a test of its own, so that a run can
// choose among them (the Windows build under wine, where each start costs
// more, runs some) and a runner can run them side by side.
struct KindOfCommand {
  const Scenario* scenario;
  std::string_view kind;
};

void PrintTo(const KindOfCommand& tried, std::ostream* out) {
  *out << tried.scenario->name << ", " << tried.kind;
}

std::vector<KindOfCommand> every_kind_of_every_command() {
  std::vector<KindOfCommand> all;
  for (const Scenario& scenario : scenarios()) {
    for (const std::string_view kind : kKinds) {
      all.push_back({.scenario = &scenario, .kind = kind});
    }
  }
  return all;
}

// The suite keeps the lower-case name every process test has.
// NOLINTNEXTLINE(readability-identifier-naming)
class fault_enumeration : public ::testing::TestWithParam<KindOfCommand> {};

// What enumerating one command found.
struct Enumeration {
  std::vector<std::string> broken;    // each trial's first broken promise, by kind and call
  std::map<std::string, int> points;  // the last point each kind reached
  int runs = 0;
};

// Runs the command with each point of the kind armed in turn, until a run
// never reaches its point.
Enumeration enumerate(const Scenario& scenario, const Reference& reference, std::string_view kind,
                      std::string_view plant = {}) {
  Enumeration found;
  bool reached = true;
  for (int first = 1; reached && first < kMostPoints; first += kRunsAtOnce) {
    std::vector<std::unique_ptr<Trial>> trials;
    for (std::size_t i = 0; i < kRunsAtOnce; ++i) {
      trials.push_back(std::make_unique<Trial>());
      trials.back()->kind = kind;
      trials.back()->point = first + static_cast<int>(i);
    }
    run_trials(scenario, reference, trials, plant);
    if (::testing::Test::HasFatalFailure()) {
      return found;
    }
    for (const auto& trial : trials) {
      ++found.runs;
      if (!trial->broken.empty()) {
        found.broken.push_back(trial->broken);
      }
      if (trial->site.empty()) {
        reached = false;
      } else {
        found.points[std::string(kind)] = trial->point;
      }
    }
  }
  if (reached) {
    ADD_FAILURE() << kind << ": more than " << kMostPoints << " points";
  }
  return found;
}

// The reference of an untouched run, checked as every trial is.
Reference checked_reference(const Scenario& scenario) {
  const Reference reference = untouched(scenario);
  std::vector<std::unique_ptr<Trial>> control;
  control.push_back(std::make_unique<Trial>());
  run_trials(scenario, reference, control);
  EXPECT_EQ(control.front()->broken, "") << "untouched";
  return reference;
}

TEST_P(fault_enumeration, every_failing_call_keeps_every_promise) {
  const Scenario& scenario = *GetParam().scenario;
  const std::string_view kind = GetParam().kind;
  const Reference reference = checked_reference(scenario);
  if (::testing::Test::HasFailure()) {
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  Enumeration found = enumerate(scenario, reference, kind);
  for (const std::string& broken : found.broken) {
    ADD_FAILURE() << scenario.name << ": " << broken;
  }
  std::cout << fmt::format("fault_enumeration: {}, {}: {} points; {} faulted runs in {} ms\n",
                           scenario.name, kind, found.points[std::string(kind)], found.runs,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count());
}

// A defect planted at the seam, the command it shows in and the kind whose
// enumeration must find it.
struct PlantedDefect {
  std::string_view plant;
  std::string_view scenario;
  std::string_view kind;
  std::string_view promise;  // what the finding holds after "<kind> at call <N> "
};

void PrintTo(const PlantedDefect& row, std::ostream* out) {
  *out << row.plant << " planted, " << row.scenario;
}

// The enumeration's own check, one test a row so that a run can choose
// among them: a defect of the kind kez's code could have, planted at the
// seam, must be found and named by the call it broke at and the promise it
// broke.
// NOLINTNEXTLINE(readability-identifier-naming)
class fault_enumeration_self_check : public ::testing::TestWithParam<PlantedDefect> {};

TEST_P(fault_enumeration_self_check, finds_the_planted_defect) {
  const PlantedDefect& row = GetParam();
  const Scenario& scenario = scenario_named(row.scenario);
  const Enumeration found = enumerate(scenario, checked_reference(scenario), row.kind, row.plant);
  const std::string finding = fmt::format("{} at call ", row.kind);
  const auto named = std::ranges::find_if(found.broken, [&](const std::string& broken) {
    return broken.starts_with(finding) && broken.find(row.promise) != std::string::npos;
  });
  ASSERT_NE(named, found.broken.end()) << "found instead:\n"
                                       << fmt::format("{}", fmt::join(found.broken, "\n"));
  std::cout << fmt::format("fault_enumeration_self_check: {} planted, {}: {} findings, first: {}\n",
                           row.plant, row.scenario, found.broken.size(), *named);
}

// A forgotten flush shows at the first crash point after the rename, which
// is a flush of the folder on POSIX and whatever call comes next on Windows
// (which has no folder flush): its finding names that call, whichever it is.
const PlantedDefect kPlantedDefects[] = {
    {"flushes-forgotten", "version-remind", "crash", "): the sentinel is whole, old or new"},
    {"flushes-forgotten", "hook-idle, upgrade", "crash", "): the sentinel is whole, old or new"},
    {"write-errors-ignored", "version-remind", "eio", "(write): the sentinel is whole, old or new"},
    {"write-errors-ignored", "hook-idle, upgrade", "enospc",
     "(write): the sentinel is whole, old or new"},
};

// A test name made of the words of text, joined by '_'.
std::string test_name(std::string_view text) {
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

std::string kind_of_command_name(const ::testing::TestParamInfo<KindOfCommand>& tried) {
  return test_name(std::string(tried.param.scenario->name) + " " + std::string(tried.param.kind));
}

std::string planted_defect_name(const ::testing::TestParamInfo<PlantedDefect>& row) {
  return test_name(std::string(row.param.plant) + " " + std::string(row.param.scenario));
}

INSTANTIATE_TEST_SUITE_P(commands, fault_enumeration,
                         ::testing::ValuesIn(every_kind_of_every_command()), kind_of_command_name);

INSTANTIATE_TEST_SUITE_P(defects, fault_enumeration_self_check,
                         ::testing::ValuesIn(kPlantedDefects), planted_defect_name);

}  // namespace
}  // namespace kez::testing
