#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cmd/idle_decision.hpp"
#include "home/environment.hpp"
#include "home/home_snapshot.hpp"
#include "home/running_version.hpp"

namespace kez {

/// Whether a version check says on err what its decision found wrong (no running version, an
/// unreadable sentinel), or only what went wrong carrying it out.
enum class DecisionTrouble { Report, Quiet };

/// The version check of the Stop hook, which the first prompt of a session runs too: decides
/// from first, a snapshot taken without the lock, and when the decision writes, takes the home's
/// lock, takes the snapshot again, decides again and acts: records the running version, or
/// queues one notice in the session's perch and then moves the sentinel on. Problems it works
/// past are lines on err starting with prefix. Returns the decision carried out; its action is
/// Nothing when a decided notice was not queued. Throws for anything else.
IdleDecision check_version(const HookEnvironment& env, const HomeSnapshot& first,
                           const RunningVersion& running, const IdleRequest& request,
                           std::string_view prefix, DecisionTrouble trouble, std::ostream& err);

/// The check as the first prompt of a session runs it, so that a session started on an upgraded
/// plugin is told with that prompt rather than after its first stop: the same rules, for the
/// prompting session, saying on err only what went wrong carrying it out. Never throws; does
/// nothing inside a companion (KEZ_ECHO_COMMUNE).
void check_version_for_prompt(const HookEnvironment& env, const std::string& session,
                              std::string_view prefix, std::ostream& err) noexcept;

}  // namespace kez
