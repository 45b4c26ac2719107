#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/idle_decision.hpp"
#include "home/environment.hpp"
#include "home/running_version.hpp"

namespace kez {

/// Version of the --json layout; it changes only when a key changes meaning or goes away.
inline constexpr int kStatusSchema = 1;

/// The sentinel as status found it.
struct SentinelStatusReport {
  std::filesystem::path path;
  SentinelState state = SentinelState::Missing;
  std::optional<std::string> bytes;  ///< the file's bytes when it could be read
  std::string recorded;              ///< the recorded version; set when Recorded
};

/// What a perch's spool.db holds, read without writing.
struct SpoolStatusReport {
  enum class State {
    Missing,     ///< no spool.db yet; hook-idle creates it with the first notice
    NotAFile,    ///< spool.db is a directory, a symlink or another special file
    Read,        ///< opened read-only and counted
    Unreadable,  ///< present but SQLite could not read it; error says why
  };
  State state = State::Missing;
  std::int64_t version_change_rows = 0;  ///< set when Read
  std::string error;                     ///< set when Unreadable
};

/// One perch directory under kezery/.
struct PerchStatusReport {
  std::string id;
  bool info_usable = false;
  std::optional<std::string> session_id;
  std::optional<std::string> mode;
  bool ready = false;
  std::optional<std::int64_t> pid;
  bool pid_alive = false;
  SpoolStatusReport spool;
};

/// Everything `kez status` reports, gathered without writing anything.
struct StatusReport {
  std::filesystem::path home;
  bool home_exists = false;
  std::optional<std::filesystem::path> plugin_root;
  RunningVersion running;
  bool running_valid = false;
  bool echo_commune = false;
  SentinelStatusReport sentinel;
  std::vector<PerchStatusReport> perches;
  std::optional<std::string> session;       ///< --session, when given
  std::optional<std::string> notice_perch;  ///< where a notice for session would go
  IdleDecision hook_idle;
};

/// Thrown by gather_status when the product home cannot be read.
class HomeUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads the product home as hook-idle would see it, changing nothing: no lock file, no
/// directory, no database or journal is created. Throws HomeUnreadable when there is no home
/// or it (or its kezery/) exists but cannot be listed.
StatusReport gather_status(const HookEnvironment& env, const std::optional<std::string>& session);

/// The report as lines for people.
std::string render_status_text(const StatusReport& report);

/// The report in the documented, stable --json layout.
nlohmann::ordered_json status_json(const StatusReport& report);

/// `kez status`: prints the report on out; 0, or 1 with a line on err when the home cannot be read.
int run_status(const HookEnvironment& env, const std::optional<std::string>& session, bool json,
               std::ostream& out, std::ostream& err);

}  // namespace kez
