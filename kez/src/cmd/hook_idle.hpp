#pragma once

#include <chrono>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "home/environment.hpp"
#include "text/hook_payload.hpp"

namespace kez {

/// How long the hook waits for the next byte of its payload before treating what came as all.
inline constexpr std::chrono::milliseconds kPayloadIdleTimeout{5'000};

/// How long the hook reads its payload at most, however steadily it arrives.
inline constexpr std::chrono::milliseconds kPayloadTotalTimeout{30'000};

/// What the version check did on this stop.
enum class VersionCheckOutcome {
  Emitted,       ///< notice queued in the session's spool, sentinel advanced
  Unchanged,     ///< recorded version not older than the running one; nothing written
  FirstInstall,  ///< no usable sentinel; running version recorded, nothing queued
  NoPerch,       ///< version changed but no perch serves this session; sentinel untouched
  Skipped,       ///< no product home or no valid running version; nothing written
  Failed,        ///< the notice could not be queued; sentinel untouched
  NotLocked,     ///< an upgrade was seen but the home could not be locked in time; nothing written
};

/// Announces an upgrade: queues the notice when the running version has higher precedence than
/// the recorded one; may throw on I/O errors.
VersionCheckOutcome check_version(const HookEnvironment& env, std::string_view session_id,
                                  std::ostream& err);

/// Leaves a .more-done marker in the session's psyche dir when its perch is live; true if placed.
bool spawn_echo_commune_if_live(const std::filesystem::path& product_home,
                                std::string_view session_id);

/// The Stop hook: reads the payload from in, reports problems as single lines on err, returns 0.
int run_hook_idle(const HookEnvironment& env, std::istream& in, std::ostream& err) noexcept;

}  // namespace kez
