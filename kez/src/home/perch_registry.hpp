#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/perch.hpp"
#include "sys/dir_fd.hpp"

namespace kez {

/// The mode kez writes into the info.json of the perches it registers: a session that takes its
/// notices through the prompt hook, not a live companion.
inline constexpr std::string_view kListenMode = "listen";

/// Prefix of the directory kez registers for a session under kezery/.
inline constexpr std::string_view kSessionPerchPrefix = "session-";

/// Longest session id kez registers a perch for; the directory name must stay under the 255
/// bytes a file name may have.
inline constexpr std::size_t kMaxSessionIdBytes = 100;

/// The directory name of the perch kez registers for session_id: "session-" and the id when it
/// is made of lower-case letters, digits, '-', '_' and '.' (host session ids are UUIDs), starts
/// with neither 'x' nor '.' and does not end in '.'; otherwise "session-x" and the id's bytes in
/// hex. No two ids get the same name, also where case or a trailing '.' is lost. Nullopt for an
/// empty id or one over kMaxSessionIdBytes.
std::optional<std::string> session_perch_name(std::string_view session_id);

/// The process that runs a session, as a perch records it: its id, and where the system gives
/// them, its start mark and pid namespace (sys/host_process.hpp), which keep a later process
/// given the same id, or a process of another namespace, from passing for it.
struct HostIdentity {
  std::int64_t pid = 0;
  std::optional<std::string> start;
  std::optional<std::string> pid_namespace;
};

/// The info.json kez writes for a session's perch:
/// {"session_id":...,"mode":"listen","pid":...,"pid_start":...,"pid_ns":...}, the last two only
/// when known.
std::string session_perch_info(std::string_view session_id, const HostIdentity& host);

/// Whose a perch folder is, by its info.json.
enum class PerchOwner {
  Undescribed,  ///< no info.json (a registration cut short): free to describe
  Session,      ///< info.json names the session asked about
  Another,      ///< info.json names another session, or none that can be read
};

/// Whose perch is, read from its info.json; never throws for what the file holds.
PerchOwner perch_owner(const DirFd& perch, std::string_view session_id);

/// Registers session_id's perch in kezery: creates the directory, replaces info.json atomically
/// when its content differs, then creates the empty ready file. Returns the perch's name. Running
/// it again changes nothing but a pid that changed. A folder of that name whose info.json
/// describes anything else is left as it is, and std::runtime_error thrown. Throws
/// std::system_error or std::invalid_argument (an id session_perch_name refuses).
std::string register_session_perch(const DirFd& kezery, std::string_view session_id,
                                   const HostIdentity& host);
inline std::string register_session_perch(const DirFd& kezery, std::string_view session_id,
                                          std::int64_t pid) {
  return register_session_perch(
      kezery, session_id,
      HostIdentity{.pid = pid, .start = std::nullopt, .pid_namespace = std::nullopt});
}

/// Called with an ended perch before it is removed; throwing keeps the perch.
using BeforeRemoval = std::function<void(const DirFd& perch)>;

/// Removes every ended perch, the directory keep excepted: one whose info.json names a pid of a
/// process that no longer exists, and one kez registered (named session-...) whose ready file
/// is gone, which `kez perch --end` leaves when messages were still queued. Other perches
/// without a pid are left alone, since nothing tells whether their listener is up. So is every
/// perch ended_anyway says so of. Returns the
/// names removed. Problems with single perches (before_removal's throws included) go to
/// `problems`, one line each, and the others are still looked at.
/// Says of a perch that its session ended although its process lives on.
using EndedAnyway = std::function<bool(const PerchSnapshot& perch)>;

std::vector<std::string> remove_ended_perches(const DirFd& kezery, std::string_view keep,
                                              std::vector<std::string>& problems,
                                              const BeforeRemoval& before_removal = nullptr,
                                              const EndedAnyway& ended_anyway = nullptr);

/// Removes the perch kez registered for session_id; false when there was none.
bool remove_session_perch(const DirFd& kezery, std::string_view session_id);

}  // namespace kez
