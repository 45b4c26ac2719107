#include "cmd/hook_idle.hpp"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <vector>

#include "cmd/report.hpp"
#include "home/changelog_file.hpp"
#include "home/home_lock.hpp"
#include "home/layout.hpp"
#include "home/manifest_problem.hpp"
#include "home/perch.hpp"
#include "home/running_version.hpp"
#include "home/sentinel_file.hpp"
#include "home/spool.hpp"
#include "sys/capped_streambuf.hpp"
#include "sys/dir_fd.hpp"
#include "text/notice_block.hpp"
#include "text/semver.hpp"

namespace kez {
namespace {

void report(std::ostream& err, std::string_view what) {
  kez::report(err, "kez hook-idle: ", what);
}

// The home as it stands, without creating it; nullopt when it does not exist.
std::optional<DirFd> open_existing_home(const std::filesystem::path& product_home) {
  try {
    return DirFd::open_path(product_home, false);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    throw;
  }
}

// The payload is parsed as it arrives rather than read whole first: a payload
// of megabytes then costs the parser's copy of its longest token, not that
// and the text besides. One over kMaxPayloadBytes counts as empty. The rest
// is drained either way, so that the host never blocks writing it.
HookPayload read_hook_payload(std::istream& in) {
  CappedStreambuf capped(*in.rdbuf(), kMaxPayloadBytes);
  std::istream capped_in(&capped);
  HookPayload payload = parse_hook_payload(capped_in);
  in.ignore(std::numeric_limits<std::streamsize>::max());
  if (capped.exceeded()) {
    return {};
  }
  return payload;
}

// The session's perch, found at most once per stop: the notice and the
// companion's marker both need it, and finding it reads perches' info.json.
class SessionPerch {
 public:
  SessionPerch(const std::optional<std::filesystem::path>& home, std::string_view session_id)
      : home_path_(home), session_id_(session_id) {}

  /// kezery/ of the home; nullopt when either does not exist.
  const std::optional<DirFd>& kezery() {
    // A failed open is not remembered: each step that needs kezery/ reports
    // what is wrong with it.
    if (!kezery_opened_) {
      if (home_path_) {
        if (const std::optional<DirFd> home = open_existing_home(*home_path_)) {
          kezery_ = open_kezery(*home);
        }
      }
      kezery_opened_ = true;
    }
    return kezery_;
  }

  const std::optional<Perch>& get() {
    if (!found_) {
      found_ = true;
      if (const std::optional<DirFd>& kezery_dir = kezery()) {
        perch_ = find_perch_for_session(*kezery_dir, session_id_);
      }
    }
    return perch_;
  }

 private:
  const std::optional<std::filesystem::path>& home_path_;
  std::string_view session_id_;
  bool kezery_opened_ = false;
  std::optional<DirFd> kezery_;
  bool found_ = false;
  std::optional<Perch> perch_;
};

// True when the recorded version is a valid one the running version does not
// supersede. Only an upgrade is news: a lower running version is an older
// session still running or a deliberate downgrade, and announcing it would
// make sessions on two versions take turns announcing each other's. Equal
// precedence with other text (build metadata) announces nothing either; the
// sentinel is then left as it is, which keeps the stop free of writes and
// keeps two such builds from rewriting it back and forth on every stop.
bool nothing_newer(const SentinelReading& recorded, const SemVer& running) {
  if (recorded.status != SentinelStatus::Recorded) {
    return false;
  }
  const std::optional<SemVer> version = parse_semver(recorded.version);
  return version && compare_precedence(running, *version) <= 0;
}

VersionCheckOutcome emit_notice(const HookEnvironment& env, const DirFd& home, const Perch& perch,
                                const SemVer& recorded, const SemVer& running,
                                std::string_view running_text, std::ostream& err) {
  // The changelog is only worth reading once a notice is certain. Without
  // one, the notice says one step and unknown dates.
  ChangelogSpan span;
  if (env.plugin_root) {
    auto scanned = scan_changelog_file(*env.plugin_root, recorded, running);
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
      render_version_changelog(describe_version_change(recorded, running, std::move(span)));

  // The new sentinel is written aside first: a home where it cannot be
  // written must not get the notice queued on every stop, forever.
  std::optional<StagedFile> sentinel;
  try {
    sentinel.emplace(stage_sentinel(home, running_text));
  } catch (const std::exception& e) {
    report(err, std::string("cannot record the running version; notice not queued: ") + e.what());
    return VersionCheckOutcome::Failed;
  }

  // A notice already queued for this very change, by a stop that could not
  // record it, is not queued again: the sentinel only needs to catch up.
  RepeatTest already_queued;
  if (sentinel_pending(home, running_text)) {
    already_queued = [&](std::string_view body) {
      return announces_version_change(body, recorded, running);
    };
  }
  try {
    Spool(home, perch.dir).enqueue(kVersionChangeSender, block, already_queued);
  } catch (const std::exception& e) {
    // Leaving the sentinel behind means a later stop tries again.
    report(err, std::string("cannot queue the version-change notice: ") + e.what());
    return VersionCheckOutcome::Failed;
  }

  // The notice goes in before the sentinel moves: dying in between repeats
  // it on the next stop, the reverse order could lose it. A rename that is
  // refused leaves the new sentinel pending, so later stops recognise it.
  try {
    commit_sentinel(*sentinel, home);
  } catch (const std::exception& e) {
    keep_sentinel_pending(*sentinel);
    report(err, std::string("notice queued, but the sentinel was not updated: ") + e.what());
  }
  return VersionCheckOutcome::Emitted;
}

VersionCheckOutcome check_version(const HookEnvironment& env, SessionPerch& session_perch,
                                  std::ostream& err) {
  if (!env.home) {
    report(err, "no product home (QMB_HOME and HOME are both unset); nothing to do");
    return VersionCheckOutcome::Skipped;
  }
  const RunningVersion running_version = find_running_version(env);
  if (running_version.origin == VersionOrigin::BuiltIn && env.plugin_root) {
    if (const std::optional<std::string> problem = manifest_problem(*env.plugin_root)) {
      report(err, *problem + "; taking kez's own version " + running_version.text);
    }
  }
  const std::string& running_text = running_version.text;
  const std::optional<SemVer> running = parse_semver(running_text);
  if (!running) {
    report(err, "running version \"" + running_text + "\" is not a valid semver version");
    return VersionCheckOutcome::Skipped;
  }

  // Almost every stop ends here, without the lock: the sentinel is only ever
  // replaced by a rename, so this read sees one whole version as it stood at
  // some moment of this run, and finding nothing newer then is as good as
  // having run at that moment. An upgrade is looked at again under the lock.
  if (const std::optional<DirFd> existing = open_existing_home(*env.home);
      existing && nothing_newer(read_sentinel(*existing), *running)) {
    return VersionCheckOutcome::Unchanged;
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
    return VersionCheckOutcome::NotLocked;
  }

  const SentinelReading recorded = read_sentinel(*home);
  if (recorded.status == SentinelStatus::Unreadable) {
    // It may record an older version whose notice is still owed: replacing
    // it would lose that notice, and comparing against nothing would guess.
    report(err, recorded.problem + "; left as it is, no notice queued");
    return VersionCheckOutcome::Failed;
  }
  if (recorded.status != SentinelStatus::Recorded) {
    // Nothing trustworthy to compare against: start tracking from here
    // rather than announcing an update the user may never have had.
    write_sentinel(*home, running_text);
    return VersionCheckOutcome::FirstInstall;
  }
  // Another run may have recorded this version since the first look.
  if (nothing_newer(recorded, *running)) {
    return VersionCheckOutcome::Unchanged;
  }

  // Without a perch the notice has nowhere to go; keeping the sentinel as is
  // lets a later stop in a served session deliver it.
  const std::optional<Perch>& perch = session_perch.get();
  if (!perch) {
    return VersionCheckOutcome::NoPerch;
  }
  const std::optional<SemVer> recorded_version = parse_semver(recorded.version);
  return emit_notice(env, *home, *perch, *recorded_version, *running, running_text, err);
}

// A companion is a <perch>-psyche directory; when kezery has no such name,
// the marker has nowhere to go and no perch needs reading. Anything else of
// that name is looked at, so that a planted one is reported.
bool has_companion_dirs(const DirFd& kezery) {
  try {
    const std::vector<std::string> names = kezery.names();
    return std::ranges::any_of(
        names, [](const std::string& name) { return name.ends_with(kPsycheSuffix); });
  } catch (const std::system_error&) {
    return false;
  }
}

bool spawn_echo_commune_if_live(SessionPerch& session_perch) {
  const std::optional<DirFd>& kezery = session_perch.kezery();
  if (!kezery || !has_companion_dirs(*kezery)) {
    return false;
  }
  const std::optional<Perch>& perch = session_perch.get();
  if (!perch || perch->mode != "live") {
    return false;
  }
  const std::optional<DirFd> psyche = open_psyche_dir(*kezery, *perch);
  if (!psyche) {
    return false;
  }
  psyche->open_file(kMoreDoneName, O_WRONLY | O_CREAT);
  return true;
}

}  // namespace

VersionCheckOutcome check_version(const HookEnvironment& env, std::string_view session_id,
                                  std::ostream& err) {
  SessionPerch session_perch(env.home, session_id);
  return check_version(env, session_perch, err);
}

bool spawn_echo_commune_if_live(const std::filesystem::path& product_home,
                                std::string_view session_id) {
  const std::optional<std::filesystem::path> home = product_home;
  SessionPerch session_perch(home, session_id);
  return spawn_echo_commune_if_live(session_perch);
}

int run_hook_idle(const HookEnvironment& env, std::istream& in, std::ostream& err) noexcept {
  try {
    // Inside a companion's own session the hook must not recurse into itself.
    if (env.echo_commune) {
      return 0;
    }
    const HookPayload payload = read_hook_payload(in);
    // The host is already continuing because of a stop hook; acting again
    // could loop.
    if (payload.stop_hook_active) {
      return 0;
    }
    const std::string session_id = payload.session_id.value_or(std::string{});

    SessionPerch session_perch(env.home, session_id);
    VersionCheckOutcome outcome = VersionCheckOutcome::Failed;
    try {
      outcome = check_version(env, session_perch, err);
    } catch (const std::exception& e) {
      report(err, std::string("version check failed: ") + e.what());
    }
    // A queued notice takes this stop; the companion can wait for the next.
    // Every other outcome leaves the stop to the companion: nothing was
    // queued, and a notice that failed (Failed, NotLocked, a thrown error)
    // may fail on every stop, which must not keep the companion asleep for
    // good. Its marker needs neither the lock nor the sentinel.
    if (outcome != VersionCheckOutcome::Emitted) {
      spawn_echo_commune_if_live(session_perch);
    }
  } catch (const std::exception& e) {
    report(err, e.what());
  } catch (...) {
    report(err, "unexpected error");
  }
  return 0;
}

}  // namespace kez
