#include "cmd/hook_idle.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "cmd/hook_input.hpp"
#include "cmd/idle_decision.hpp"
#include "cmd/report.hpp"
#include "home/changelog_file.hpp"
#include "home/home_lock.hpp"
#include "home/home_snapshot.hpp"
#include "home/layout.hpp"
#include "home/perch.hpp"
#include "home/running_version.hpp"
#include "home/sentinel_file.hpp"
#include "home/spool.hpp"
#include "sys/dir_fd.hpp"
#include "text/hook_payload.hpp"
#include "text/notice_block.hpp"

namespace kez {
namespace {

void report(std::ostream& err, std::string_view what) {
  kez::report(err, kHookIdlePrefix, what);
}

bool writes(IdleAction action) {
  return action == IdleAction::Record || action == IdleAction::Queue ||
         action == IdleAction::CatchUp;
}

// Queues the notice in the decided perch, then moves the sentinel on; false
// when the notice could not be queued.
bool queue_notice(const HookEnvironment& env, const DirFd& home, const IdleDecision& decision,
                  const RunningVersion& running, std::ostream& err) {
  if (!decision.perch || !decision.from || !running.version) {
    throw std::logic_error("a notice decided without its perch or versions");
  }
  const std::string& perch = *decision.perch;
  const SemVer& from = *decision.from;
  const SemVer& to = *running.version;
  // An earlier run as root, or under umask 0777, may have left the folders
  // on the way to the spool where the home's owner cannot use them.
  home.repair_folder_access(kKezeryName);
  const std::optional<DirFd> kezery = open_kezery(home);
  std::optional<DirFd> perch_dir;
  if (kezery) {
    kezery->repair_folder_access(perch);
    perch_dir = kezery->open_dir(perch);
  }
  if (!perch_dir) {
    report(err, "perch " + perch + " went away; notice not queued");
    return false;
  }
  // The changelog is only worth reading once a notice is certain. Without
  // one, the notice says one step and unknown dates.
  ChangelogSpan span;
  if (env.plugin_root) {
    auto scanned = scan_changelog_file(*env.plugin_root, from, to);
    if (scanned) {
      span = std::move(*scanned);
    } else {
      report(err, scanned.error().message + "; the notice goes out without it");
    }
  } else {
    report(err,
           "CLAUDE_PLUGIN_ROOT is not set, so there is no changelog; the notice goes out "
           "without it");
  }
  const std::string block =
      render_version_changelog(describe_version_change(from, to, std::move(span)));

  // The new sentinel is written aside first: a home where it cannot be
  // written must not get the notice queued on every stop, forever.
  std::optional<StagedFile> sentinel;
  try {
    sentinel.emplace(stage_sentinel(home, running.text));
  } catch (const std::exception& e) {
    report(err, std::string("cannot record the running version; notice not queued: ") + e.what());
    return false;
  }
  try {
    Spool(home, *perch_dir).enqueue(kVersionChangeSender, block);
  } catch (const std::exception& e) {
    // Leaving the sentinel behind means a later stop tries again.
    report(err, std::string("cannot queue the version-change notice: ") + e.what());
    return false;
  }
  // The notice goes in before the sentinel moves: dying in between repeats
  // it on the next stop, the reverse order could lose it. A rename that is
  // refused keeps the new sentinel aside, which later stops of every session
  // read as "this change was announced".
  try {
    commit_sentinel(*sentinel, home);
  } catch (const std::exception& e) {
    keep_sentinel_pending(*sentinel);
    report(err, std::string("notice queued, but the sentinel was not updated: ") + e.what());
  }
  return true;
}

// Carries the decision out; false when a decided notice could not be queued.
bool act(const HookEnvironment& env, const DirFd& home, const IdleDecision& decision,
         const RunningVersion& running, std::ostream& err) {
  switch (decision.action) {
    case IdleAction::Record:
      write_sentinel(home, running.text);
      return true;
    case IdleAction::CatchUp:
      try {
        write_sentinel(home, running.text);
      } catch (const std::exception& e) {
        report(err, std::string("notice already queued by an earlier stop; the sentinel still "
                                "cannot be updated: ") +
                        e.what());
      }
      return true;
    case IdleAction::Queue:
      return queue_notice(env, home, decision, running, err);
    case IdleAction::StandAside:
    case IdleAction::Nothing:
    case IdleAction::DependsOnSession:
      break;
  }
  return true;
}

// Decides from a snapshot taken without the lock: almost every stop ends
// there, since the sentinel is only ever replaced by a rename and so is seen
// as one whole version of some moment of this run. Anything that writes is
// decided again under the lock, where another run may have acted since.
IdleDecision check_version(const HookEnvironment& env, const HomeSnapshot& first,
                           const RunningVersion& running, const IdleRequest& request,
                           std::ostream& err) {
  IdleDecision decision = decide_idle(first, running, request);
  // Only a configured home decides to write.
  if (!writes(decision.action) || !env.home) {
    if (decision.trouble) {
      report(err, decision.reason);
    }
    return decision;
  }
  // Sessions stop at the same time; without the lock two runs could both see
  // the old version and queue the notice twice, or interleave their writes.
  std::optional<DirFd> home;
  std::optional<HomeLock> lock;
  try {
    home.emplace(DirFd::open_path(*env.home, true));
    lock.emplace(HomeLock::acquire(*home));
  } catch (const std::exception& e) {
    report(err, std::string("version check skipped: ") + e.what());
    decision.action = IdleAction::Nothing;
    return decision;
  }
  decision = decide_idle(take_snapshot(*home), running, request);
  if (decision.trouble) {
    report(err, decision.reason);
  }
  if (!act(env, *home, decision, running, err)) {
    decision.action = IdleAction::Nothing;
  }
  return decision;
}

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
    decision = check_version(env, snapshot, running, request, err);
  } catch (const std::exception& e) {
    report(err, std::string("version check failed: ") + e.what());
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
