#include "cmd/perch.hpp"

#include <optional>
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

namespace kez {
namespace {

void register_perch(const std::filesystem::path& product_home, std::string_view session_id,
                    std::int64_t host_pid, std::ostream& err) {
  const DirFd home = DirFd::open_path(product_home, true);
  // The lock keeps a Stop hook from queueing into a perch while it is
  // being removed as ended, and two starts from removing each other's work.
  const HomeLock lock = HomeLock::acquire(home);
  const DirFd kezery = home.open_or_create_dir(kKezeryName);
  const std::string name = register_session_perch(kezery, session_id, host_pid);
  const std::optional<DirFd> own = kezery.open_dir(name);
  // A session that ended between a stop and its next prompt leaves its
  // notice queued; this session hears it instead of nobody.
  const BeforeRemoval adopt_queued = [&](const DirFd& ended) {
    if (own && has_queued_messages(home, ended)) {
      copy_queued_messages(home, ended, *own);
    }
  };
  std::vector<std::string> problems;
  remove_ended_perches(kezery, name, problems, adopt_queued);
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
  const HomeLock lock = HomeLock::acquire(*home);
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
  if (has_queued_messages(*home, *perch)) {
    perch->unlink(kReadyName);
    return;
  }
  remove_session_perch(*kezery, session_id);
}

}  // namespace

int run_perch(const HookEnvironment& env, PerchAction action, std::int64_t host_pid,
              std::istream& in, std::ostream& err) noexcept {
  try {
    const HookPayload payload = read_hook_payload(in);
    if (!payload.session_id || payload.session_id->empty()) {
      report(err, kPerchPrefix, "the payload names no session_id; no perch to register or remove");
      return 1;
    }
    if (!env.home) {
      report(err, kPerchPrefix,
             "no product home (QMB_HOME, CLAUDE_PLUGIN_DATA and HOME are all unset)");
      return 1;
    }
    if (action == PerchAction::Register) {
      register_perch(*env.home, *payload.session_id, host_pid, err);
    } else {
      end_perch(*env.home, *payload.session_id);
    }
    return 0;
  } catch (const std::exception& e) {
    report(err, kPerchPrefix, e.what());
  } catch (...) {
    report(err, kPerchPrefix, "unexpected error");
  }
  return 1;
}

}  // namespace kez
