#include "cmd/version_check.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "cmd/report.hpp"
#include "home/changelog_file.hpp"
#include "home/home_lock.hpp"
#include "home/layout.hpp"
#include "home/perch.hpp"
#include "home/sentinel_file.hpp"
#include "home/spool.hpp"
#include "sys/dir_fd.hpp"
#include "text/notice_block.hpp"

namespace kez {
namespace {

// Where a check says what it works past: the running command's stderr,
// under that command's prefix.
struct Said {
  std::string_view prefix;
  std::ostream& err;

  void operator()(std::string_view what) const { report(err, prefix, what); }
};

bool writes(IdleAction action) {
  return action == IdleAction::Record || action == IdleAction::Queue ||
         action == IdleAction::CatchUp;
}

// Queues the notice in the decided perch, then moves the sentinel on; false
// when the notice could not be queued.
bool queue_notice(const HookEnvironment& env, const DirFd& home, const IdleDecision& decision,
                  const RunningVersion& running, const Said& say) {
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
    say("perch " + perch + " went away; notice not queued");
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
      say(scanned.error().message + "; the notice goes out without it");
    }
  } else {
    say("CLAUDE_PLUGIN_ROOT is not set, so there is no changelog; the notice goes out "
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
    say(std::string("cannot record the running version; notice not queued: ") + e.what());
    return false;
  }
  try {
    Spool(home, *perch_dir).enqueue(kVersionChangeSender, block);
  } catch (const std::exception& e) {
    // Leaving the sentinel behind means a later stop tries again.
    say(std::string("cannot queue the version-change notice: ") + e.what());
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
    say(std::string("notice queued, but the sentinel was not updated: ") + e.what());
  }
  return true;
}

// Carries the decision out; false when a decided notice could not be queued.
bool act(const HookEnvironment& env, const DirFd& home, const IdleDecision& decision,
         const RunningVersion& running, const Said& say) {
  switch (decision.action) {
    case IdleAction::Record:
      write_sentinel(home, running.text);
      return true;
    case IdleAction::CatchUp:
      try {
        write_sentinel(home, running.text);
      } catch (const std::exception& e) {
        say(std::string("notice already queued by an earlier stop; the sentinel still "
                        "cannot be updated: ") +
            e.what());
      }
      return true;
    case IdleAction::Queue:
      return queue_notice(env, home, decision, running, say);
    case IdleAction::StandAside:
    case IdleAction::Nothing:
    case IdleAction::DependsOnSession:
      break;
  }
  return true;
}

}  // namespace

// Decides from a snapshot taken without the lock: almost every stop ends
// there, since the sentinel is only ever replaced by a rename and so is seen
// as one whole version of some moment of this run. Anything that writes is
// decided again under the lock, where another run may have acted since.
IdleDecision check_version(const HookEnvironment& env, const HomeSnapshot& first,
                           const RunningVersion& running, const IdleRequest& request,
                           std::string_view prefix, DecisionTrouble trouble, std::ostream& err) {
  const Said say{.prefix = prefix, .err = err};
  const bool say_trouble = trouble == DecisionTrouble::Report;
  IdleDecision decision = decide_idle(first, running, request);
  // Only a configured home decides to write.
  if (!writes(decision.action) || !env.home) {
    if (decision.trouble && say_trouble) {
      say(decision.reason);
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
    say(std::string("version check skipped: ") + e.what());
    decision.action = IdleAction::Nothing;
    return decision;
  }
  decision = decide_idle(take_snapshot(*home), running, request);
  if (decision.trouble && say_trouble) {
    say(decision.reason);
  }
  if (!act(env, *home, decision, running, say)) {
    decision.action = IdleAction::Nothing;
  }
  return decision;
}

void check_version_for_prompt(const HookEnvironment& env, const std::string& session,
                              std::string_view prefix, std::ostream& err) noexcept {
  if (env.echo_commune) {
    return;
  }
  try {
    const RunningVersion running = find_running_version(env);
    const IdleRequest request{.session = session, .stop_hook_active = false, .echo_commune = false};
    // The stop says what is wrong with the plugin or the home, every time;
    // the prompt would only say it again.
    check_version(env, take_snapshot(env.home), running, request, prefix, DecisionTrouble::Quiet,
                  err);
  } catch (const std::exception& e) {
    report(err, prefix, std::string("version check failed: ") + e.what());
  } catch (...) {
    report(err, prefix, "version check failed");
  }
}

}  // namespace kez
