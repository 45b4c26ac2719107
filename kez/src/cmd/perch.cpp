#include "cmd/perch.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/hook_input.hpp"
#include "cmd/report.hpp"
#include "home/home_lock.hpp"
#include "home/layout.hpp"
#include "home/perch.hpp"
#include "home/perch_handover.hpp"
#include "home/perch_registry.hpp"
#include "sys/dir_fd.hpp"
#include "sys/host_process.hpp"

namespace kez {
namespace {

// What `kez perch` may spend on taking over ended perches' messages, well
// inside the host's 60 s for the hook.
constexpr std::chrono::seconds kHandOverBudget{5};

// `kez perch --end` must finish within what the host gives SessionEnd hooks
// (about 1.5 s in all, kez's start included).
constexpr std::chrono::milliseconds kEndLockTimeout{600};
constexpr std::chrono::milliseconds kEndSpoolTimeout{200};

// A start that is not a fresh one ("clear", "resume", "compact") comes from
// a host process that ran another session until now: that session ended,
// even when its SessionEnd hook was cut off or never ran.
bool follows_a_session_of_this_process(const HookPayload& payload) {
  return payload.source && *payload.source != "startup";
}

void register_perch(const std::filesystem::path& product_home, std::string_view session_id,
                    bool follows_another, const HostIdentity& host, std::ostream& err) {
  const DirFd home = DirFd::open_path(product_home, true);
  // The lock keeps a Stop hook from queueing into a perch while it is
  // being removed as ended, and two starts from removing each other's work.
  const HomeLock lock = HomeLock::acquire(home);
  const DirFd kezery = home.open_or_create_dir(kKezeryName);
  const std::string name = register_session_perch(kezery, session_id, host);
  const std::optional<DirFd> own = kezery.open_dir(name);
  // A session that ended between a stop and its next prompt leaves its
  // notice queued; this session hears it instead of nobody. The whole
  // hand-over fits in the hook's time whatever the ended perches hold: what
  // is left waits for the next start.
  const auto deadline = std::chrono::steady_clock::now() + kHandOverBudget;
  const BeforeRemoval adopt_queued = [&](const DirFd& ended) {
    if (!own || !ended.entry(kSpoolName)) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("no time left in this start; its messages wait for the next one");
    }
    hand_over_messages(home, kezery, ended, name, *own, deadline);
    if (has_queued_messages(home, ended, kHandOverBusyTimeout)) {
      throw std::runtime_error("its messages wait for the next session start");
    }
  };
  // The same process, by id and start: the session it ran before this one.
  const EndedAnyway replaced_here = [&](const PerchSnapshot& perch) {
    return follows_another && host.start && perch.pid == host.pid &&
           perch.pid_start == host.start && perch.session_id != session_id;
  };
  std::vector<std::string> problems;
  remove_ended_perches(kezery, name, problems, adopt_queued, replaced_here);
  for (const std::string& problem : problems) {
    report(err, kPerchPrefix, problem);
  }
}

void end_perch(const std::filesystem::path& product_home, std::string_view session_id) {
  std::optional<DirFd> home;
  try {
    home.emplace(DirFd::open_path(product_home, false));
  } catch (const std::system_error& e) {
    // No home, no perch: a session that never registered ends cleanly.
    if (e.code() == std::errc::no_such_file_or_directory) {
      return;
    }
    throw;
  }
  // The host gives SessionEnd hooks about a second and a half in all: past a
  // short wait the perch stays as it is, and the next start of this host
  // process or of any other session takes it over as ended.
  std::optional<HomeLock> lock;
  try {
    lock.emplace(HomeLock::acquire(*home, kEndLockTimeout));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::timed_out) {
      return;
    }
    throw;
  }
  const std::optional<DirFd> kezery = open_kezery(*home);
  if (!kezery) {
    return;
  }
  const std::optional<std::string> name = session_perch_name(session_id);
  const std::optional<DirFd> perch = name ? kezery->open_dir(*name) : std::nullopt;
  // Only the session's own perch is touched: a folder of that name that
  // describes another session is someone else's.
  if (!perch || perch_owner(*perch, session_id) != PerchOwner::Session) {
    return;
  }
  // With messages still queued the perch stays, without its ready file, for
  // the next session to start to take them over; otherwise it goes now.
  bool keep = true;
  try {
    keep = has_queued_messages(*home, *perch, kEndSpoolTimeout);
  } catch (const std::exception&) {
    // Busy or unreadable: kept, for the next start to look at with time.
  }
  if (keep) {
    perch->unlink(kReadyName);
    return;
  }
  remove_session_perch(*kezery, session_id);
}

}  // namespace

int run_perch(const HookEnvironment& env, PerchAction action, std::int64_t host_pid,
              std::istream& in, std::ostream& err) {
  const HookPayload payload = read_hook_payload(in);
  if (!payload.session_id || payload.session_id->empty()) {
    throw std::runtime_error("the payload names no session_id; no perch to register or remove");
  }
  if (!env.home) {
    throw std::runtime_error(no_product_home_message());
  }
  if (action == PerchAction::Register) {
    const HostIdentity host{.pid = host_pid,
                            .start = process_start_mark(host_pid),
                            .pid_namespace = own_pid_namespace()};
    register_perch(*env.home, *payload.session_id, follows_a_session_of_this_process(payload), host,
                   err);
  } else {
    end_perch(*env.home, *payload.session_id);
  }
  return 0;
}

}  // namespace kez
