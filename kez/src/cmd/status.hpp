#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/idle_decision.hpp"
#include "home/environment.hpp"
#include "home/home_snapshot.hpp"
#include "home/running_version.hpp"

namespace kez {

/// Starts every line status writes on stderr.
inline constexpr std::string_view kStatusPrefix = "kez status: ";

/// Version of the --json layout; it changes only when a key changes meaning or goes away.
inline constexpr int kStatusSchema = 1;

/// What a perch's spool.db holds, read without writing.
struct SpoolCount {
  enum class State {
    Missing,     ///< no spool.db yet; hook-idle creates it with the first notice
    NotAFile,    ///< spool.db is a directory, a symlink or another special file
    Read,        ///< opened read-only and counted
    Unreadable,  ///< present but SQLite could not read it; error says why
  };
  State state = State::Missing;
  std::int64_t version_change_rows = 0;  ///< set when Read
  std::string error;                     ///< set when Unreadable

  friend bool operator==(const SpoolCount&, const SpoolCount&) = default;
};

/// Everything `kez status` reports: the snapshot hook-idle would take, its decision, and the
/// spools' contents, which only people need.
struct StatusReport {
  HomeSnapshot home;
  std::optional<std::filesystem::path> plugin_root;
  RunningVersion running;
  IdleRequest request;
  std::vector<SpoolCount> spools;  ///< one per home.perches entry, in the same order
  IdleDecision hook_idle;
  /// What release-check would say of the plugin's manifest and changelog, for the running
  /// version; the manifest is left out when an override stands in for it. Nullopt without a
  /// plugin root.
  std::optional<std::vector<std::string>> plugin_problems;
};

/// Takes the snapshot hook-idle would take and decides as it would, changing nothing: no lock
/// file, no directory, no database or journal is created. Throws std::system_error when the
/// home exists but cannot be opened.
StatusReport gather_status(const HookEnvironment& env, const std::optional<std::string>& session);

/// The report as lines for people, every text from outside escaped for a terminal.
std::string render_status_text(const StatusReport& report);

/// The report in the documented, stable --json layout; strings are raw, for JSON to escape.
nlohmann::ordered_json status_json(const StatusReport& report);

/// `kez status`: prints the report on out and returns 0; throws what gather_status throws.
int run_status(const HookEnvironment& env, const std::optional<std::string>& session, bool json,
               std::ostream& out);

}  // namespace kez
