#include "cmd/hook_idle.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "cmd/hook_input.hpp"
#include "cmd/idle_decision.hpp"
#include "cmd/report.hpp"
#include "cmd/version_check.hpp"
#include "home/home_snapshot.hpp"
#include "home/layout.hpp"
#include "home/perch.hpp"
#include "home/running_version.hpp"
#include "sys/dir_fd.hpp"
#include "text/hook_payload.hpp"

namespace kez {
namespace {

// The companion's marker: a live perch serving this session gets one more
// turn from its psyche directory. It needs neither the lock nor the sentinel.
void mark_live_companion(const HomeSnapshot& snapshot, const std::optional<std::string>& perch) {
  if (!perch || !snapshot.exists || !snapshot.path) {
    return;
  }
  const auto served = std::ranges::find(snapshot.perches, *perch, &PerchSnapshot::id);
  if (served == snapshot.perches.end() || served->mode != "live") {
    return;
  }
  const std::optional<DirFd> kezery = open_kezery(DirFd::open_path(*snapshot.path, false));
  if (!kezery) {
    return;
  }
  if (const std::optional<DirFd> psyche = open_psyche_dir(*kezery, *perch)) {
    psyche->open_file(kMoreDoneName, OpenIntent::WriteOrCreate);
  }
}

}  // namespace

void run_hook_idle(const HookEnvironment& env, std::istream& in, std::ostream& err) {
  // Inside a companion's own session the hook stands aside whatever the
  // payload says, so it does not wait for one.
  if (env.echo_commune) {
    return;
  }
  const HookPayload payload = read_hook_payload(in);
  const IdleRequest request{.session = payload.session_id.value_or(std::string{}),
                            .stop_hook_active = payload.stop_hook_active,
                            .echo_commune = false};
  const RunningVersion running = find_running_version(env);
  const HomeSnapshot snapshot = take_snapshot(env.home);

  IdleDecision decision;
  try {
    decision = check_version(env, snapshot, running, request, kHookIdlePrefix,
                             DecisionTrouble::Report, err);
  } catch (const std::exception& e) {
    report(err, kHookIdlePrefix, std::string("version check failed: ") + e.what());
    decision.action = IdleAction::Nothing;
  }
  // A queued notice takes this stop; the companion can wait for the next.
  // Every other stop is left to the companion: nothing was queued, and a
  // notice that failed may fail on every stop, which must not keep the
  // companion asleep for good.
  if (decision.action != IdleAction::Queue && decision.action != IdleAction::StandAside) {
    mark_live_companion(snapshot, decision.perch);
  }
}

}  // namespace kez
