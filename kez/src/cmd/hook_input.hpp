#pragma once

#include <istream>

#include "text/hook_payload.hpp"

namespace kez {

/// The hook's payload, parsed as it arrives; one over kMaxPayloadBytes counts as empty. The
/// rest of the input is drained either way, so that the host never blocks writing it.
HookPayload read_hook_payload(std::istream& in);

}  // namespace kez
