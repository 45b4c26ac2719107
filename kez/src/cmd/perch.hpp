#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>

#include "home/environment.hpp"

namespace kez {

/// Starts every line this command writes on stderr.
inline constexpr std::string_view kPerchPrefix = "kez perch: ";

/// What `kez perch` was asked to do.
enum class PerchAction {
  Register,  ///< SessionStart: register the session's perch, remove perches of ended sessions
  End,       ///< SessionEnd (`kez perch --end`): remove the session's own perch
};

/// `kez perch [--end]`, a SessionStart or SessionEnd hook: reads the host's payload (its
/// session_id) from in and registers or removes that session's perch under the product home,
/// holding the home's lock. host_pid is the process that runs the session (host_process_id()).
/// Never writes to stdout; err gets a line for each ended perch it had to leave. Returns 0 when
/// done or when there was nothing to do; throws, for the caller's one report, when the payload
/// names no session, there is no home, or the perch could not be registered or removed.
int run_perch(const HookEnvironment& env, PerchAction action, std::int64_t host_pid,
              std::istream& in, std::ostream& err);

}  // namespace kez
