#pragma once

#include <string>
#include <string_view>

namespace kez {

/// What the sentinel file says about the last version the user saw.
enum class SentinelStatus {
  Missing,   ///< no file: nothing was ever recorded
  Unusable,  ///< present but unreadable, malformed, or not holding a semver
  Recorded,  ///< holds a valid semver version text
};

/// A sentinel's status; version is the recorded text and set only when Recorded.
struct SentinelReading {
  SentinelStatus status = SentinelStatus::Missing;
  std::string version;

  friend bool operator==(const SentinelReading&, const SentinelReading&) = default;
};

/// Classifies the bytes of an existing sentinel file (never Missing).
SentinelReading classify_sentinel(std::string_view content);

/// The exact sentinel bytes for a version: compact JSON, no trailing newline.
std::string sentinel_json(std::string_view version_text);

}  // namespace kez
