#pragma once

#include <chrono>
#include <istream>
#include <ostream>
#include <string_view>

#include "home/environment.hpp"

namespace kez {

/// Starts every line hook-idle writes on stderr.
inline constexpr std::string_view kHookIdlePrefix = "kez hook-idle: ";

/// How long the hook waits for the next byte of its payload before treating what came as all.
inline constexpr std::chrono::milliseconds kPayloadIdleTimeout{5'000};

/// How long the hook reads its payload at most, however steadily it arrives.
inline constexpr std::chrono::milliseconds kPayloadTotalTimeout{30'000};

/// The Stop hook: reads the payload from in, takes a snapshot of the home, decides, and under the
/// home lock takes the snapshot again, decides again and acts. Problems it can work past are
/// lines on err; anything else is thrown, for the caller to report (hook-idle always exits 0).
void run_hook_idle(const HookEnvironment& env, std::istream& in, std::ostream& err);

}  // namespace kez
