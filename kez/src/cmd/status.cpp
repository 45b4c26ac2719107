#include "cmd/status.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "home/layout.hpp"
#include "home/perch.hpp"
#include "home/sentinel_file.hpp"
#include "home/spool.hpp"
#include "sys/bounded_read.hpp"
#include "sys/dir_fd.hpp"
#include "sys/process.hpp"
#include "text/escape.hpp"
#include "text/semver.hpp"
#include "text/sentinel.hpp"

namespace kez {
namespace {

// Paths and names come from the disk and the environment; a terminal must
// not interpret what they hold.
std::string shown(const std::filesystem::path& path) {
  return escape_for_terminal(path.string());
}

std::string in_quotes(std::string_view text) {
  return "\"" + escape_bytes(text) + "\"";
}

void require_listable(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error) {
    throw HomeUnreadable(fmt::format("cannot read {}: {}", shown(dir), error.message()));
  }
}

// Only a directory that is missing is fine: hook-idle would create it.
bool check_home(const std::filesystem::path& home) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(home, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (error) {
    throw HomeUnreadable(fmt::format("cannot read {}: {}", shown(home), error.message()));
  }
  if (status.type() != std::filesystem::file_type::directory) {
    throw HomeUnreadable(fmt::format("cannot read {}: not a directory", shown(home)));
  }
  require_listable(home);
  return true;
}

SentinelStatusReport inspect_sentinel(const std::filesystem::path& home) {
  SentinelStatusReport report;
  report.path = home / kSentinelName;
  // Read as hook-idle reads it: no symlink followed, nothing but a regular file.
  std::optional<DirFd> home_dir;
  try {
    home_dir = DirFd::open_path(home, false);
  } catch (const std::system_error&) {
    report.state = SentinelState::Missing;
    return report;
  }
  const auto content = read_file_bounded(*home_dir, kSentinelName, kMaxSentinelBytes);
  if (!content) {
    switch (content.error().problem) {
      case FileReadProblem::Missing:
        report.state = SentinelState::Missing;
        break;
      case FileReadProblem::Unreadable:
        report.state = SentinelState::Unreadable;
        break;
      case FileReadProblem::TooLarge:
        // As hook-idle sees it: no version record, so not usable.
        report.state = SentinelState::Unusable;
        break;
    }
    return report;
  }
  report.bytes = *content;
  const SentinelReading reading = classify_sentinel(*content);
  if (reading.status == SentinelStatus::Recorded) {
    report.state = SentinelState::Recorded;
    report.recorded = reading.version;
  } else {
    report.state = SentinelState::Unusable;
  }
  return report;
}

// However many spools are locked or hostile, status answers within a few
// seconds: each read waits at most kReaderBusyTimeout, and all of them
// together no longer than this; a spool left without time is named as unread.
constexpr std::chrono::seconds kSpoolReadingBudget{2};

SpoolStatusReport inspect_spool(const std::filesystem::path& perch_dir,
                                std::chrono::steady_clock::time_point deadline) {
  const std::filesystem::path path = perch_dir / kSpoolName;
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
  if (type == std::filesystem::file_type::not_found) {
    return {};
  }
  SpoolStatusReport report;
  if (type != std::filesystem::file_type::regular) {
    report.state = SpoolStatusReport::State::NotAFile;
    return report;
  }
  try {
    report.version_change_rows = count_messages_read_only(path, kVersionChangeSender, deadline);
    report.state = SpoolStatusReport::State::Read;
  } catch (const std::exception& e) {
    report.state = SpoolStatusReport::State::Unreadable;
    report.error = e.what();
  }
  return report;
}

std::vector<PerchStatusReport> inspect_perches(const std::filesystem::path& home) {
  const std::filesystem::path kezery = home / kKezeryName;
  std::error_code error;
  if (!std::filesystem::is_directory(kezery, error)) {
    return {};
  }
  require_listable(kezery);
  std::optional<DirFd> kezery_dir;
  try {
    kezery_dir = open_kezery(DirFd::open_path(home, false));
  } catch (const std::system_error& e) {
    throw HomeUnreadable(fmt::format("cannot read {}: {}", shown(kezery), e.what()));
  }
  if (!kezery_dir) {
    return {};
  }
  std::vector<PerchStatusReport> perches;
  const auto deadline = std::chrono::steady_clock::now() + kSpoolReadingBudget;
  for (PerchListing& listing : list_perches(*kezery_dir)) {
    perches.push_back({.id = std::move(listing.id),
                       .info_usable = listing.info_usable,
                       .session_id = std::move(listing.session_id),
                       .mode = std::move(listing.mode),
                       .ready = listing.ready,
                       .pid = listing.pid,
                       .pid_alive = listing.pid && process_exists(*listing.pid),
                       .spool = inspect_spool(listing.dir, deadline)});
  }
  return perches;
}

std::optional<std::string> notice_perch(const std::vector<PerchStatusReport>& perches,
                                        const std::optional<std::string>& session) {
  if (!session) {
    return std::nullopt;
  }
  std::vector<PerchCandidate> candidates;
  for (const PerchStatusReport& perch : perches) {
    candidates.push_back({.id = perch.id,
                          .session_id = perch.session_id.value_or(std::string{}),
                          .ready = perch.ready,
                          // hook-idle counts a perch without a pid as running.
                          .pid_alive = !perch.pid || perch.pid_alive});
  }
  const PerchCandidate* chosen = choose_perch(candidates, *session);
  return chosen != nullptr ? std::optional<std::string>(chosen->id) : std::nullopt;
}

std::string_view origin_key(VersionOrigin origin) {
  switch (origin) {
    case VersionOrigin::Override:
      return "override";
    case VersionOrigin::Manifest:
      return "plugin.json";
    case VersionOrigin::BuiltIn:
      break;
  }
  return "built-in";
}

std::string_view sentinel_key(SentinelState state) {
  switch (state) {
    case SentinelState::Missing:
      return "missing";
    case SentinelState::Unreadable:
      return "unreadable";
    case SentinelState::Unusable:
      return "not-usable";
    case SentinelState::Recorded:
      break;
  }
  return "recorded";
}

std::string_view spool_key(SpoolStatusReport::State state) {
  switch (state) {
    case SpoolStatusReport::State::Missing:
      return "missing";
    case SpoolStatusReport::State::NotAFile:
      return "not-a-file";
    case SpoolStatusReport::State::Unreadable:
      return "unreadable";
    case SpoolStatusReport::State::Read:
      break;
  }
  return "read";
}

std::string_view action_key(IdleAction action) {
  switch (action) {
    case IdleAction::Nothing:
      return "nothing";
    case IdleAction::Record:
      return "record";
    case IdleAction::Queue:
      return "queue";
    case IdleAction::DependsOnSession:
      break;
  }
  return "depends-on-session";
}

std::string running_line(const StatusReport& report) {
  std::string origin;
  switch (report.running.origin) {
    case VersionOrigin::Override:
      origin = "from QMB_OVERRIDE_PKG_VERSION";
      break;
    case VersionOrigin::Manifest:
      // Only a plugin root has a manifest to read the version from.
      if (report.plugin_root) {
        origin = "from " + shown(plugin_manifest_path(*report.plugin_root));
      }
      break;
    case VersionOrigin::BuiltIn:
      origin = "built in";
      break;
  }
  const std::string text =
      report.running_valid ? report.running.text : in_quotes(report.running.text);
  return fmt::format("running version: {} ({}{})\n", text, origin,
                     report.running_valid ? "" : "; not a valid semver version");
}

std::string sentinel_reading(const SentinelStatusReport& sentinel) {
  switch (sentinel.state) {
    case SentinelState::Missing:
      return "missing";
    case SentinelState::Unreadable:
      return "cannot be read";
    case SentinelState::Unusable:
      return "not usable";
    case SentinelState::Recorded:
      break;
  }
  return "records " + sentinel.recorded;
}

std::string spool_text(const SpoolStatusReport& spool) {
  switch (spool.state) {
    case SpoolStatusReport::State::Missing:
      return "no spool";
    case SpoolStatusReport::State::NotAFile:
      return "spool is not a regular file";
    case SpoolStatusReport::State::Unreadable:
      return "spool cannot be read: " + escape_for_terminal(spool.error);
    case SpoolStatusReport::State::Read:
      break;
  }
  return fmt::format("{} version-change row{}", spool.version_change_rows,
                     spool.version_change_rows == 1 ? "" : "s");
}

std::string perch_line(const PerchStatusReport& perch) {
  std::vector<std::string> parts;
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
  parts.push_back(spool_text(perch.spool));
  return fmt::format("  {}: {}\n", escape_bytes(perch.id), fmt::join(parts, ", "));
}

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

StatusReport gather_status(const HookEnvironment& env, const std::optional<std::string>& session) {
  if (!env.home) {
    throw HomeUnreadable("no product home (QMB_HOME and HOME are both unset)");
  }
  StatusReport report;
  report.home = *env.home;
  report.plugin_root = env.plugin_root;
  report.home_exists = check_home(report.home);
  report.running = find_running_version(env);
  report.running_valid = parse_semver(report.running.text).has_value();
  report.echo_commune = env.echo_commune;
  report.sentinel = inspect_sentinel(report.home);
  if (report.home_exists) {
    report.perches = inspect_perches(report.home);
  }
  report.session = session;
  report.notice_perch = notice_perch(report.perches, session);
  report.hook_idle = decide_idle({.echo_commune = env.echo_commune,
                                  .has_home = true,
                                  .running = report.running.text,
                                  .sentinel = report.sentinel.state,
                                  .recorded = report.sentinel.recorded,
                                  .session = session,
                                  .perch = report.notice_perch});
  return report;
}

std::string render_status_text(const StatusReport& report) {
  std::string text = fmt::format("home: {}{}\n", shown(report.home),
                                 report.home_exists ? "" : " (does not exist yet)");
  text += running_line(report);
  if (report.echo_commune) {
    text += "KEZ_ECHO_COMMUNE: 1\n";
  }
  text += fmt::format("sentinel: {}\n", shown(report.sentinel.path));
  if (report.sentinel.bytes) {
    text += fmt::format("  bytes: {}\n", in_quotes(*report.sentinel.bytes));
  }
  text += fmt::format("  reads as: {}\n", sentinel_reading(report.sentinel));
  text += fmt::format("perches: {}\n", report.perches.size());
  for (const PerchStatusReport& perch : report.perches) {
    text += perch_line(perch);
  }
  if (!report.session) {
    text += "notice perch: pass --session ID to see which perch a notice for ID would go to\n";
  } else if (report.notice_perch) {
    text += fmt::format("notice perch for session {}: {}\n", in_quotes(*report.session),
                        escape_bytes(*report.notice_perch));
  } else {
    text += fmt::format("notice perch for session {}: none\n", in_quotes(*report.session));
  }
  text += fmt::format("hook-idle: {}\n", report.hook_idle.explanation);
  return text;
}

nlohmann::ordered_json status_json(const StatusReport& report) {
  nlohmann::ordered_json perches = nlohmann::ordered_json::array();
  for (const PerchStatusReport& perch : report.perches) {
    const bool counted = perch.spool.state == SpoolStatusReport::State::Read;
    const bool failed = perch.spool.state == SpoolStatusReport::State::Unreadable;
    perches.push_back({
        {"id", perch.id},
        {"info_usable", perch.info_usable},
        {"session_id", optional_json(perch.session_id)},
        {"mode", optional_json(perch.mode)},
        {"ready", perch.ready},
        {"pid", optional_json(perch.pid)},
        {"pid_alive", perch.pid_alive},
        {"spool",
         {{"state", spool_key(perch.spool.state)},
          {"version_change_rows", counted ? nlohmann::ordered_json(perch.spool.version_change_rows)
                                          : nlohmann::ordered_json(nullptr)},
          {"error",
           failed ? nlohmann::ordered_json(perch.spool.error) : nlohmann::ordered_json(nullptr)}}},
    });
  }
  const bool recorded = report.sentinel.state == SentinelState::Recorded;
  const bool queues = report.hook_idle.action == IdleAction::Queue;
  return {
      {"schema", kStatusSchema},
      {"home", report.home.string()},
      {"home_exists", report.home_exists},
      {"plugin_root", report.plugin_root ? nlohmann::ordered_json(report.plugin_root->string())
                                         : nlohmann::ordered_json(nullptr)},
      {"running_version",
       {{"text", report.running.text},
        {"valid", report.running_valid},
        {"source", origin_key(report.running.origin)}}},
      {"echo_commune", report.echo_commune},
      {"sentinel",
       {{"path", report.sentinel.path.string()},
        {"state", sentinel_key(report.sentinel.state)},
        {"bytes", report.sentinel.bytes
                      ? nlohmann::ordered_json(escape_bytes(*report.sentinel.bytes))
                      : nlohmann::ordered_json(nullptr)},
        {"version", recorded ? nlohmann::ordered_json(report.sentinel.recorded)
                             : nlohmann::ordered_json(nullptr)}}},
      {"perches", std::move(perches)},
      {"session", optional_json(report.session)},
      {"notice_perch", optional_json(report.notice_perch)},
      {"hook_idle",
       {{"action", action_key(report.hook_idle.action)},
        {"perch", queues ? optional_json(report.notice_perch) : nlohmann::ordered_json(nullptr)},
        {"explanation", report.hook_idle.explanation}}},
  };
}

int run_status(const HookEnvironment& env, const std::optional<std::string>& session, bool json,
               std::ostream& out, std::ostream& err) {
  StatusReport report;
  try {
    report = gather_status(env, session);
  } catch (const HomeUnreadable& e) {
    err << "kez status: " << e.what() << '\n';
    return 1;
  }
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
