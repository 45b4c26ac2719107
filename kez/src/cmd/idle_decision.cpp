#include "cmd/idle_decision.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/escape.hpp"
#include "text/semver.hpp"

namespace kez {
namespace {

// Lower ranks win: a listener that is up and announced is the likeliest to
// show the notice to the user soon.
int rank(const PerchCandidate& perch) {
  if (perch.ready && perch.pid_alive) {
    return 0;
  }
  return perch.ready ? 1 : 2;
}

IdleDecision nothing(std::string why) {
  return {IdleAction::Nothing, "nothing: " + std::move(why)};
}

}  // namespace

const PerchCandidate* choose_perch(const std::vector<PerchCandidate>& perches,
                                   std::string_view session_id) {
  if (session_id.empty()) {
    return nullptr;
  }
  const PerchCandidate* best = nullptr;
  for (const PerchCandidate& perch : perches) {
    if (perch.session_id != session_id) {
      continue;
    }
    if (best == nullptr || rank(perch) < rank(*best) ||
        (rank(perch) == rank(*best) && perch.id < best->id)) {
      best = &perch;
    }
  }
  return best;
}

IdleDecision decide_idle(const IdleFacts& facts) {
  if (facts.echo_commune) {
    return nothing("KEZ_ECHO_COMMUNE is 1, so hook-idle runs inside a companion");
  }
  if (!facts.has_home) {
    return nothing("no product home (QMB_HOME and HOME are both unset)");
  }
  const std::optional<SemVer> running = parse_semver(facts.running);
  if (!running) {
    return nothing(fmt::format("running version \"{}\" is not a valid semver version",
                               escape_for_terminal(facts.running)));
  }
  switch (facts.sentinel) {
    case SentinelState::Missing:
      return {IdleAction::Record, fmt::format("would record {} (first install)", facts.running)};
    case SentinelState::Unusable:
      return {IdleAction::Record,
              fmt::format("would record {} (the sentinel is not usable)", facts.running)};
    case SentinelState::Unreadable:
      return nothing("the sentinel exists but cannot be read, so it is left as it is");
    case SentinelState::Recorded:
      break;
  }

  const std::optional<SemVer> recorded = parse_semver(facts.recorded);
  if (!recorded) {
    return nothing(fmt::format("recorded version \"{}\" is not a valid semver version",
                               escape_for_terminal(facts.recorded)));
  }
  if (facts.recorded == facts.running) {
    return nothing(fmt::format("recorded {} equals running {}", facts.recorded, facts.running));
  }
  const auto order = compare_precedence(*running, *recorded);
  if (order < 0) {
    return nothing(
        fmt::format("running {} is older than recorded {}", facts.running, facts.recorded));
  }
  if (order == 0) {
    return nothing(fmt::format("running {} has the same precedence as recorded {}", facts.running,
                               facts.recorded));
  }

  const std::string change = fmt::format("from {} to {}", facts.recorded, facts.running);
  if (!facts.session) {
    return {IdleAction::DependsOnSession,
            fmt::format("a notice {} is due; where it goes depends on the stopping session "
                        "(see --session)",
                        change)};
  }
  if (!facts.perch) {
    return nothing(fmt::format("no perch names session {}", escape_for_terminal(*facts.session)));
  }
  return {IdleAction::Queue, fmt::format("would queue a notice {} in perch {}", change,
                                         escape_for_terminal(*facts.perch))};
}

}  // namespace kez
