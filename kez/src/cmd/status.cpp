/*
 * Collects one picture of kez's state and prints it as text for people or as JSON. run_status
 * refuses to go on without a home, then has gather_status fill a StatusReport, which is handed
 * unchanged to either render_status_text or status_json. Both renderers take their wording or keys
 * from the same enum tables, so a new enum value needs a row there. They also pair perches with
 * spool counts by index, which relies on gather_status adding one count per perch in snapshot
 * order.
 */
#include "cmd/status.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "cmd/release_check.hpp"
#include "home/layout.hpp"
#include "home/spool.hpp"
#include "text/escape.hpp"

namespace kez {
namespace {

// One row per value of an enum: its --json key and its words for people
// (an action's words are the decision's reason, so its text stays empty).
template <typename Enum>
struct Named {
  Enum value;
  std::string_view key;
  // May hold named fmt placeholders, such as {rows}. The function that formats the row must pass
  // an argument for every name used here, or fmt throws at run time.
  std::string_view text;
};

// Returns a reference into table, so the table must outlive the result; the constexpr tables below
// do. The compiler does not notice an enum value without a row: it surfaces as the logic_error
// below, when a report holding that value is rendered.
template <typename Enum, std::size_t N>
const Named<Enum>& lookup(const std::array<Named<Enum>, N>& table, Enum value) {
  for (const Named<Enum>& row : table) {
    if (row.value == value) {
      return row;
    }
  }
  throw std::logic_error("a value missing from a status table");
}

constexpr std::array<Named<VersionOrigin>, 3> kOrigins{{
    {VersionOrigin::Override, "override", "from QMB_OVERRIDE_PKG_VERSION"},
    {VersionOrigin::Manifest, "plugin.json", "from {manifest}"},
    {VersionOrigin::None, "none", "none"},
}};

constexpr std::array<Named<SentinelStatus>, 4> kSentinelStates{{
    {SentinelStatus::Missing, "missing", "missing"},
    {SentinelStatus::Unusable, "not-usable", "not usable"},
    {SentinelStatus::Unreadable, "unreadable", "cannot be read"},
    {SentinelStatus::Recorded, "recorded", "records {version}"},
}};

constexpr std::array<Named<SpoolCount::State>, 4> kSpoolStates{{
    {SpoolCount::State::Missing, "missing", "no spool"},
    {SpoolCount::State::NotAFile, "not-a-file", "spool is not a regular file"},
    {SpoolCount::State::Unreadable, "unreadable", "spool cannot be read: {error}"},
    {SpoolCount::State::Read, "read", "{rows} version-change row{plural}"},
}};

// StandAside and Nothing share one key, so JSON readers can tell them apart only by the
// explanation printed beside it.
constexpr std::array<Named<IdleAction>, 6> kActions{{
    {IdleAction::StandAside, "nothing", {}},
    {IdleAction::Nothing, "nothing", {}},
    {IdleAction::Record, "record", {}},
    {IdleAction::Queue, "queue", {}},
    {IdleAction::CatchUp, "catch-up", {}},
    {IdleAction::DependsOnSession, "depends-on-session", {}},
}};

// Paths, names and reasons come from the disk and the environment; a
// terminal must not interpret what they hold.
std::string shown(std::string_view text) {
  return escape_for_terminal(text);
}

// Built by appends: GCC 12 at -O3 reports a false -Wrestrict overlap for
// "\"" + std::string.
std::string in_quotes(std::string_view text) {
  // The quotes keep an empty value visible, as "" instead of a gap in the line.
  std::string quoted = "\"";
  quoted += escape_bytes(text);
  quoted += '"';
  return quoted;
}

// However many spools are locked or hostile, status answers within a few
// seconds: each read waits at most kReaderBusyTimeout, and all of them
// together no longer than this; a spool left without time is named as unread.
constexpr std::chrono::seconds kSpoolReadingBudget{2};

// Goes by the snapshot's view of the spool and opens it only when that was a regular file. A
// std::exception from the count becomes an Unreadable entry carrying its message, so one bad spool
// costs its own count and not the whole report.
SpoolCount count_spool(const std::filesystem::path& home, const PerchSnapshot& perch,
                       std::chrono::steady_clock::time_point deadline) {
  switch (perch.spool) {
    case SpoolPresence::Missing:
      return {};
    case SpoolPresence::NotAFile:
      return {.state = SpoolCount::State::NotAFile, .version_change_rows = 0, .error = {}};
    case SpoolPresence::File:
      break;
  }
  const std::filesystem::path path = home / kKezeryName / perch.id / kSpoolName;
  try {
    return {.state = SpoolCount::State::Read,
            .version_change_rows = count_messages_read_only(path, kVersionChangeSender, deadline),
            .error = {}};
  } catch (const std::exception& e) {
    return {.state = SpoolCount::State::Unreadable, .version_change_rows = 0, .error = e.what()};
  }
}

// Has three outcomes: no version with the reason, a version that is not semver, or a valid one. An
// override of 1.x, for example, gives: running version: "1.x" (from QMB_OVERRIDE_PKG_VERSION; not
// a valid semver version). The invalid text can hold anything, so it is quoted and escaped; a
// valid one is printed bare.
std::string running_line(const StatusReport& report) {
  const RunningVersion& running = report.running;
  const std::string manifest =
      report.plugin_root ? plugin_manifest_path(*report.plugin_root).string() : "plugin.json";
  // The format comes from a table at run time, so fmt::runtime is needed to skip the compile-time
  // check. The path goes in as an argument, so braces in a folder name are not taken for
  // placeholders.
  const std::string origin = fmt::format(fmt::runtime(lookup(kOrigins, running.origin).text),
                                         fmt::arg("manifest", shown(manifest)));
  if (running.origin == VersionOrigin::None) {
    return fmt::format("running version: none ({})\n", shown(running.problem));
  }
  if (!running.version) {
    return fmt::format("running version: {} ({}; not a valid semver version)\n",
                       in_quotes(running.text), origin);
  }
  return fmt::format("running version: {} ({})\n", running.text, origin);
}

// Passes all three arguments whatever the state, since fmt ignores those a text does not name. A
// count of 1 reads "1 version-change row"; 0 and 2 take the "s".
std::string spool_text(const SpoolCount& spool) {
  return fmt::format(fmt::runtime(lookup(kSpoolStates, spool.state).text),
                     fmt::arg("error", shown(spool.error)),
                     fmt::arg("rows", spool.version_change_rows),
                     fmt::arg("plural", spool.version_change_rows == 1 ? "" : "s"));
}

std::string perch_line(const PerchSnapshot& perch, const SpoolCount& spool) {
  std::vector<std::string> parts;
  // An unusable info.json replaces both the session and the mode part; readiness, pid and spool
  // are still reported.
  if (!perch.info_usable) {
    parts.emplace_back("no usable info.json");
  } else {
    parts.push_back(perch.session_id ? "session " + in_quotes(*perch.session_id) : "no session");
    parts.push_back(perch.mode ? "mode " + in_quotes(*perch.mode) : "no mode");
  }
  parts.emplace_back(perch.ready ? "ready" : "not ready");
  if (perch.pid) {
    parts.push_back(
        fmt::format("pid {} {}", *perch.pid, perch.pid_alive ? "alive" : "not running"));
  } else {
    parts.emplace_back("no pid");
  }
  parts.push_back(spool_text(spool));
  return fmt::format("  {}: {}\n", escape_bytes(perch.id), fmt::join(parts, ", "));
}

// Keeps a key in the output with null when there is no value. Both branches are wrapped because a
// value and nullptr have no common type for the conditional.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Turns a field that means nothing in the current state into null. The value argument is evaluated
// even when present is false, so it must be valid to read either way.
template <typename T>
nlohmann::ordered_json when(bool present, const T& value) {
  return present ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

std::optional<std::filesystem::path> sentinel_path(const StatusReport& report) {
  if (!report.home.path) {
    return std::nullopt;
  }
  return *report.home.path / kSentinelName;
}

nlohmann::ordered_json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? nlohmann::ordered_json(path->string()) : nlohmann::ordered_json(nullptr);
}

}  // namespace

StatusReport gather_status(const HookEnvironment& env, const std::optional<std::string>& session) {
  StatusReport report;
  // Keeps the sentinel's raw bytes because both renderers show them beside how they were read.
  report.home = take_snapshot(env.home, SentinelBytes::Keep);
  report.plugin_root = env.plugin_root;
  report.running = find_running_version(env);
  report.request = {
      .session = session, .stop_hook_active = false, .echo_commune = env.echo_commune};
  // Only a home that exists has perches.
  if (report.home.path) {
    // Taken once, before the loop, so the two seconds are shared by all spools. Computed inside
    // the loop, it would give each spool a fresh budget.
    const auto deadline = std::chrono::steady_clock::now() + kSpoolReadingBudget;
    for (const PerchSnapshot& perch : report.home.perches) {
      report.spools.push_back(count_spool(*report.home.path, perch, deadline));
    }
  }
  // Needs the snapshot, the running version and the request, so it must come after all three are
  // filled in.
  report.hook_idle = decide_idle(report.home, report.running, report.request);
  // Without a plugin root, plugin_problems stays unset and becomes null in JSON, while an empty
  // list means the texts were judged and nothing was found. The manifest is left unread under an
  // override, as the running version does not come from it then.
  if (env.plugin_root) {
    // The author hears here what the hooks can only say in the host's log.
    report.plugin_problems = check_plugin_texts(
        read_plugin_texts(*env.plugin_root, report.running.origin != VersionOrigin::Override),
        report.running.version);
  }
  return report;
}

std::string render_status_text(const StatusReport& report) {
  const HomeSnapshot& home = report.home;
  const SentinelSnapshot& sentinel = home.sentinel;
  std::string text = home.path ? fmt::format("home: {}{}\n", shown(home.path->string()),
                                             home.exists ? "" : " (does not exist yet)")
                               : "home: none (" + product_home_variables_unset() + ")\n";
  text += running_line(report);
  if (report.plugin_problems && !report.plugin_problems->empty()) {
    text += fmt::format("plugin problems: {}\n", report.plugin_problems->size());
    for (const std::string& problem : *report.plugin_problems) {
      text += fmt::format("  {}\n", shown(problem));
    }
  }
  if (report.request.echo_commune) {
    text += "KEZ_ECHO_COMMUNE: 1\n";
  }
  if (home.path) {
    text += fmt::format("sentinel: {}\n", shown((*home.path / kSentinelName).string()));
    if (sentinel.bytes) {
      text += fmt::format("  bytes: {}\n", in_quotes(*sentinel.bytes));
    }
    // The inner format fills the table text's own {version}; the outer one only adds the label.
    text += fmt::format("  reads as: {}\n",
                        fmt::format(fmt::runtime(lookup(kSentinelStates, sentinel.status).text),
                                    fmt::arg("version", sentinel.text)));
    if (home.kept_aside) {
      text +=
          fmt::format("  kept aside: {} (its notice was queued)\n", to_string(*home.kept_aside));
    }
  }
  text += fmt::format("perches: {}\n", home.perches.size());
  if (!home.kezery_problem.empty()) {
    text += fmt::format("  {}\n", shown(home.kezery_problem));
  }
  // Needs spools to be as long as perches, as gather_status leaves them; a report built another
  // way must keep that.
  for (std::size_t i = 0; i < home.perches.size(); ++i) {
    text += perch_line(home.perches[i], report.spools[i]);
  }
  const std::optional<std::string>& session = report.request.session;
  if (!session) {
    text += "notice perch: pass --session ID to see which perch a notice for ID would go to\n";
  } else {
    text += fmt::format("notice perch for session {}: {}\n", in_quotes(*session),
                        report.hook_idle.perch ? escape_bytes(*report.hook_idle.perch) : "none");
  }
  text += fmt::format("hook-idle: {}\n", shown(report.hook_idle.reason));
  return text;
}

// Puts names and reasons in unescaped for the terminal, leaving quoting to the JSON writer. Keys
// come out in the order written here, because ordered_json keeps insertion order.
nlohmann::ordered_json status_json(const StatusReport& report) {
  const HomeSnapshot& home = report.home;
  nlohmann::ordered_json perches = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < home.perches.size(); ++i) {
    const PerchSnapshot& perch = home.perches[i];
    const SpoolCount& spool = report.spools[i];
    // nlohmann makes an object of a braced list only if every element is a pair starting with a
    // string; one entry of another shape would turn the whole list into an array. For the spool, a
    // readable one without rows gives 0, while an unread one gives null.
    perches.push_back({
        {"id", perch.id},
        {"info_usable", perch.info_usable},
        {"session_id", or_null(perch.session_id)},
        {"mode", or_null(perch.mode)},
        {"ready", perch.ready},
        {"pid", or_null(perch.pid)},
        {"pid_alive", perch.pid_alive},
        {"spool",
         {{"state", lookup(kSpoolStates, spool.state).key},
          {"version_change_rows",
           when(spool.state == SpoolCount::State::Read, spool.version_change_rows)},
          {"error", when(spool.state == SpoolCount::State::Unreadable, spool.error)}}},
    });
  }
  const SentinelSnapshot& sentinel = home.sentinel;
  const IdleDecision& decision = report.hook_idle;
  // Also true for a version that is not semver, so its text is still given and "valid" says false.
  const bool named_version = report.running.origin != VersionOrigin::None;
  // A null notice_perch means either that no session was passed or that no perch was found for it;
  // the session key tells which. The perch under hook_idle is narrower, being given only when the
  // action is Queue.
  return {
      {"schema", kStatusSchema},
      {"home", path_or_null(home.path)},
      {"home_exists", home.exists},
      {"plugin_root", path_or_null(report.plugin_root)},
      {"running_version",
       {{"text", when(named_version, report.running.text)},
        {"valid", report.running.version.has_value()},
        {"source", lookup(kOrigins, report.running.origin).key},
        {"problem", when(!report.running.problem.empty(), report.running.problem)}}},
      {"echo_commune", report.request.echo_commune},
      {"sentinel",
       {{"path", path_or_null(sentinel_path(report))},
        {"state", lookup(kSentinelStates, sentinel.status).key},
        {"bytes", or_null(sentinel.bytes)},
        {"version", when(sentinel.status == SentinelStatus::Recorded, sentinel.text)},
        {"kept_aside", home.kept_aside ? nlohmann::ordered_json(to_string(*home.kept_aside))
                                       : nlohmann::ordered_json(nullptr)}}},
      {"perches", std::move(perches)},
      {"session", or_null(report.request.session)},
      {"notice_perch", when(report.request.session.has_value(), or_null(decision.perch))},
      {"hook_idle",
       {{"action", lookup(kActions, decision.action).key},
        {"perch", when(decision.action == IdleAction::Queue, or_null(decision.perch))},
        {"explanation", decision.reason}}},
      {"plugin_problems", or_null(report.plugin_problems)},
  };
}

// Returns 0 even when the report lists plugin problems; failures leave as exceptions. Each
// renderer builds its complete text before out receives any of it, so a throw while gathering or
// rendering leaves no partial report.
int run_status(const HookEnvironment& env, const std::optional<std::string>& session, bool json,
               std::ostream& out) {
  // Without a home there is nothing to show; hook-idle would do nothing.
  if (!env.home) {
    throw std::runtime_error(no_product_home_message());
  }
  const StatusReport report = gather_status(env, session);
  if (json) {
    // Names from the disk may hold invalid UTF-8; the report must still print.
    out << status_json(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << '\n';
  } else {
    out << render_status_text(report);
  }
  return 0;
}

}  // namespace kez
