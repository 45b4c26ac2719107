#pragma once

#include <istream>
#include <ostream>
#include <string_view>

#include "home/environment.hpp"

namespace kez {

/// Starts every line this command writes on stderr.
inline constexpr std::string_view kDeliverPrefix = "kez deliver: ";

/// `kez deliver`, a UserPromptSubmit (and SessionStart) hook: reads the host's payload from in;
/// when the perch of its session_id has messages queued, writes them to out as one line of the
/// host's JSON hook output (text/hook_output.hpp) and removes them, in the spool transaction that
/// read them, once out took them whole. Writes nothing to out otherwise.
///
/// Returns 0 when the messages were delivered or nothing was queued; 1 with a line on err when
/// out could not be written (the messages stay queued). Throws, for the caller's one report,
/// when the spool could not be read or the payload's hook_event_name is not an event whose
/// output adds context.
int run_deliver(const HookEnvironment& env, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kez
