#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

/// The sentinel file as the Stop hook finds it.
enum class SentinelState {
  Missing,     ///< no file: nothing was ever recorded
  Unreadable,  ///< something is there but cannot be read (permissions, not a regular file, too
               ///< large)
  Unusable,    ///< read, but not JSON, or not holding a semver version
  Recorded,    ///< holds a valid semver version
};

/// A perch as the choice of where a notice goes sees it.
struct PerchCandidate {
  std::string id;          ///< the directory's name
  std::string session_id;  ///< info.json "session_id", empty when absent
  bool ready = false;      ///< a ready file is present
  bool pid_alive = false;  ///< info.json "pid" names a running process

  friend bool operator==(const PerchCandidate&, const PerchCandidate&) = default;
};

/// Of the perches naming session_id: ready with a live pid first, then ready, then the rest,
/// ties to the smaller directory name; nullptr when none does or session_id is empty.
const PerchCandidate* choose_perch(const std::vector<PerchCandidate>& perches,
                                   std::string_view session_id);

/// What a Stop would lead to, for a payload without stop_hook_active.
enum class IdleAction {
  Nothing,           ///< no row, sentinel left as it is
  Record,            ///< the running version is written as the sentinel, nothing queued
  Queue,             ///< a notice is queued in a perch, then the sentinel moves on
  DependsOnSession,  ///< a notice is due, but which session stops decides where it goes
};

/// Everything the Stop hook's version check depends on, read beforehand.
struct IdleFacts {
  bool echo_commune = false;  ///< KEZ_ECHO_COMMUNE is "1"
  bool has_home = true;       ///< QMB_HOME or HOME is set
  std::string running;        ///< running version text, not yet validated
  SentinelState sentinel = SentinelState::Missing;
  std::string recorded;                ///< the recorded version; set when Recorded
  std::optional<std::string> session;  ///< the stopping session; nullopt when not known
  std::optional<std::string> perch;    ///< the perch choose_perch picked for that session
};

/// The action and one line saying why, e.g. "nothing: recorded 1.2.0 equals running 1.2.0".
struct IdleDecision {
  IdleAction action = IdleAction::Nothing;
  std::string explanation;

  friend bool operator==(const IdleDecision&, const IdleDecision&) = default;
};

/// What the Stop hook does with these facts: only an upgrade (running of higher precedence than
/// recorded) is announced, an unreadable sentinel is left alone, a missing or unusable one is
/// replaced by the running version.
IdleDecision decide_idle(const IdleFacts& facts);

}  // namespace kez
