#pragma once

#include <optional>
#include <string>
#include <vector>

#include "home/home_snapshot.hpp"
#include "home/running_version.hpp"
#include "text/semver.hpp"

namespace kez {

/// What a stop does.
enum class IdleAction {
  StandAside,        ///< inside a companion or with a stop hook active: nothing, not even the
                     ///< companion's marker
  Nothing,           ///< no row, sentinel left as it is
  Record,            ///< the running version is written as the sentinel, nothing queued
  Queue,             ///< a notice is queued in the session's perch, then the sentinel moves on
  CatchUp,           ///< the notice was queued by an earlier stop: only the sentinel moves on
  DependsOnSession,  ///< a notice is due, but which session stops decides where it goes
};

/// The stop being decided: what the host's payload and the environment say about it.
struct IdleRequest {
  std::optional<std::string> session;  ///< the stopping session; nullopt when not known
  bool stop_hook_active = false;       ///< the payload's stop_hook_active
  bool echo_commune = false;           ///< KEZ_ECHO_COMMUNE is "1"
};

/// The action, the session's perch and one line saying why, e.g.
/// "nothing: recorded 1.2.0 equals running 1.2.0".
struct IdleDecision {
  IdleAction action = IdleAction::Nothing;
  /// The perch serving the session, best ranked; where a notice goes when action is Queue.
  std::optional<std::string> perch;
  /// The version a queued notice announces the change from; set when action is Queue.
  std::optional<SemVer> from;
  std::string reason;    ///< raw text: whoever shows it escapes it
  bool trouble = false;  ///< reason names something wrong that the user should hear about

  friend bool operator==(const IdleDecision&, const IdleDecision&) = default;
};

/// Of the perches naming session: ready with a live (or no) pid first, then ready, then the
/// rest; ties to the smaller directory name (byte order). None for an empty session.
std::optional<std::string> choose_perch(const std::vector<PerchSnapshot>& perches,
                                        const std::string& session);

/// Every rule of the Stop hook, in one place: only an upgrade is announced; an unreadable sentinel
/// is left alone; a missing or unusable one is replaced by the running version; without a valid
/// running version nothing is recorded; a kept-aside sentinel newer than the sentinel stands for
/// it, and when it holds the running version the sentinel only catches up. Pure.
IdleDecision decide_idle(const HomeSnapshot& home, const RunningVersion& running,
                         const IdleRequest& request);

}  // namespace kez
