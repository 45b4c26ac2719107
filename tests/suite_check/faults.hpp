// The faults of the suite's self-check, in one table that both the stand-in
// kez and the check's rows read: each fault's name, what it breaks, and the
// scenarios that must fail with their messages. Adding a fault is one entry
// in faults.cpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace suite_check {

struct StandInRun;

/// The sixteen scenarios, as the suite registers them.
const std::vector<std::string>& scenarios();

/// Marks an expected failure that every scenario must show.
inline constexpr std::string_view kEveryScenario = "*";

/// A scenario that must fail, and its failure message: the whole text, or a
/// prefix (and, when given, a suffix) of it. The check writes in "{tmpdir}"
/// (the suite's TMPDIR), "{kez}" (the path of the suite's kez) and
/// "{stdout flood}" / "{stderr flood}" (the stand-in's flood texts).
struct ExpectedFailure {
  std::string scenario;
  bool exact;
  std::string text;
  std::string suffix;
};

inline ExpectedFailure exactly(std::string scenario, std::string text) {
  return {.scenario = std::move(scenario), .exact = true, .text = std::move(text), .suffix = {}};
}
inline ExpectedFailure starting(std::string scenario, std::string prefix, std::string suffix = {}) {
  return {.scenario = std::move(scenario),
          .exact = false,
          .text = std::move(prefix),
          .suffix = std::move(suffix)};
}

/// What a row's further checks may look at.
struct Context {
  std::filesystem::path dir;     // the row's directory: the suite copy, kez, the report
  std::filesystem::path tmpdir;  // the suite's TMPDIR
  std::filesystem::path output;  // SUITE_CHECK_OUTPUT_DIR
  pid_t suite_pid = 0;
  std::string suite_stdout{};
  std::string suite_stderr{};
};

/// The kez command a fault breaks; the stand-in leaves the others alone.
enum class Command { Any, HookIdle, VersionRemind };

enum class Suite { Normal, ShortBound };

struct Fault {
  /// SUITE_CHECK_FAULT's value and the row's test name.
  std::string name;
  std::string description;
  Command command = Command::Any;
  /// What the stand-in does before the real kez runs, and after it.
  void (*before)(StandInRun&) = nullptr;
  void (*after)(StandInRun&) = nullptr;
  /// Exactly these scenarios fail, with these messages; every other passes.
  std::vector<ExpectedFailure> failures{};

  // How the row runs the suite.
  std::string only_scenario{};  // empty: all sixteen
  Suite suite = Suite::Normal;
  bool with_kez = true;  // put the stand-in next to the suite copy
  std::vector<std::pair<std::string, std::string>> env{};
  /// When not 0, the suite runs with at most this many open descriptors.
  unsigned open_files_limit = 0;
  /// Further checks after the suite's verdicts, with GoogleTest assertions.
  void (*check)(const Context&) = nullptr;
};

/// Every fault, in the order the rows run.
const std::vector<Fault>& faults();

/// The fault named `name`, or null when there is none.
const Fault* find_fault(std::string_view name);

}  // namespace suite_check
