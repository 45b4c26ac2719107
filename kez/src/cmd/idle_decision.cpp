#include "cmd/idle_decision.hpp"

#include <fmt/format.h>

#include "home/environment.hpp"

namespace kez {
namespace {

// Lower ranks win: a listener that is up and announced is the likeliest to
// show the notice to the user soon. Without a pid there is nothing to check,
// and the listener may well be up.
int rank(const PerchSnapshot& perch) {
  if (!perch.ready) {
    return 2;
  }
  return !perch.pid || perch.pid_alive ? 0 : 1;
}

IdleDecision nothing(std::string why, bool trouble = false) {
  return {.action = IdleAction::Nothing,
          .perch = {},
          .from = {},
          .reason = "nothing: " + std::move(why),
          .trouble = trouble};
}

IdleDecision stand_aside(std::string why) {
  return {.action = IdleAction::StandAside,
          .perch = {},
          .from = {},
          .reason = "nothing: " + std::move(why),
          .trouble = false};
}

IdleDecision record(const std::string& running_text, std::string_view why) {
  return {.action = IdleAction::Record,
          .perch = {},
          .from = {},
          .reason = fmt::format("would record {} ({})", running_text, why),
          .trouble = false};
}

// A recorded version the running one does not supersede announces nothing.
// Only an upgrade is news: a lower running version is an older session still
// running or a deliberate downgrade, and announcing it would make sessions on
// two versions take turns announcing each other's. Equal precedence with
// other text (build metadata) leaves the sentinel as it is, which keeps two
// such builds from rewriting it back and forth on every stop.
std::optional<std::string> nothing_newer(const SemVer& running, const SemVer& told) {
  const std::string running_text = to_string(running);
  const std::string told_text = to_string(told);
  if (running == told) {
    return fmt::format("recorded {} equals running {}", told_text, running_text);
  }
  const auto order = compare_precedence(running, told);
  if (order < 0) {
    return fmt::format("running {} is older than recorded {}", running_text, told_text);
  }
  if (order == 0) {
    return fmt::format("running {} has the same precedence as recorded {}", running_text,
                       told_text);
  }
  return std::nullopt;
}

// The sentinel records a version (the snapshot parsed it once).
IdleDecision decide_recorded(const HomeSnapshot& home, const SemVer& recorded,
                             const SemVer& running, const IdleRequest& request,
                             const std::optional<std::string>& perch) {
  // A kept-aside sentinel newer than the sentinel means its notice was
  // queued, home-wide: whichever session stops next, and whatever a listener
  // has drained since, that change is not announced again.
  const bool kept_aside = home.kept_aside && compare_precedence(*home.kept_aside, recorded) > 0;
  const SemVer& told = kept_aside ? *home.kept_aside : recorded;
  if (kept_aside && running == told) {
    return {.action = IdleAction::CatchUp,
            .perch = {},
            .from = {},
            .reason = fmt::format("would record {}: its notice was queued by an earlier stop "
                                  "that could not replace the sentinel",
                                  to_string(running)),
            .trouble = false};
  }
  if (std::optional<std::string> why = nothing_newer(running, told)) {
    if (kept_aside) {
      *why += " (kept aside: its notice was queued)";
    }
    return nothing(std::move(*why));
  }

  const std::string change = fmt::format("from {} to {}", to_string(told), to_string(running));
  if (!request.session) {
    return {.action = IdleAction::DependsOnSession,
            .perch = {},
            .from = told,
            .reason = fmt::format("a notice {} is due; where it goes depends on the stopping "
                                  "session (see --session)",
                                  change),
            .trouble = false};
  }
  if (!home.kezery_problem.empty()) {
    return nothing(fmt::format("a notice {} is due, but {}", change, home.kezery_problem), true);
  }
  if (!perch) {
    return nothing(fmt::format("no perch names session {}", *request.session));
  }
  std::string reason = fmt::format("would queue a notice {} in perch {}", change, *perch);
  return {.action = IdleAction::Queue,
          .perch = {},
          .from = told,
          .reason = std::move(reason),
          .trouble = false};
}

}  // namespace

std::optional<std::string> choose_perch(const std::vector<PerchSnapshot>& perches,
                                        const std::string& session) {
  if (session.empty()) {
    return std::nullopt;
  }
  const PerchSnapshot* best = nullptr;
  for (const PerchSnapshot& perch : perches) {
    if (perch.session_id != session) {
      continue;
    }
    if (best == nullptr || rank(perch) < rank(*best) ||
        (rank(perch) == rank(*best) && perch.id < best->id)) {
      best = &perch;
    }
  }
  return best != nullptr ? std::optional<std::string>(best->id) : std::nullopt;
}

IdleDecision decide_idle(const HomeSnapshot& home, const RunningVersion& running,
                         const IdleRequest& request) {
  if (request.echo_commune) {
    return stand_aside("KEZ_ECHO_COMMUNE is 1, so hook-idle runs inside a companion");
  }
  // The host is already continuing because of a stop hook; acting again
  // could loop.
  if (request.stop_hook_active) {
    return stand_aside("stop_hook_active is true");
  }
  std::optional<std::string> perch =
      request.session ? choose_perch(home.perches, *request.session) : std::nullopt;
  IdleDecision decision = [&]() -> IdleDecision {
    if (!home.path) {
      return nothing(no_product_home_message(), true);
    }
    // kez's own build version is never taken for the plugin's: recording it
    // would hide the plugin's real upgrades for as long as it stays ahead.
    if (!running.version) {
      return nothing("no running version: " + running.problem, true);
    }
    const std::string running_text = to_string(*running.version);
    switch (home.sentinel.status) {
      case SentinelStatus::Unreadable:
        // It may record an older version whose notice is still owed:
        // replacing it would lose that notice, comparing against nothing
        // would guess.
        return nothing(home.sentinel.problem + "; left as it is, no notice queued", true);
      case SentinelStatus::Missing:
        // Nothing to compare against: start tracking from here rather than
        // announcing an update the user may never have had.
        return record(running_text, "first install");
      case SentinelStatus::Unusable:
        return record(running_text, "the sentinel is not usable");
      case SentinelStatus::Recorded:
        break;
    }
    if (!home.sentinel.version) {
      return record(running_text, "the sentinel is not usable");
    }
    return decide_recorded(home, *home.sentinel.version, *running.version, request, perch);
  }();
  decision.perch = std::move(perch);
  return decision;
}

}  // namespace kez
