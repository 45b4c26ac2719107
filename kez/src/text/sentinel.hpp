#pragma once

#include <string>
#include <string_view>

namespace kez {

/// What the sentinel file says about the last version the user saw.
enum class SentinelStatus {
  Missing,     ///< no file: nothing was ever recorded
  Unusable,    ///< read, but not JSON or not holding a semver: replaced by the running version
  Unreadable,  ///< present but could not be read (permissions, not a regular file, I/O)
  Recorded,    ///< holds a valid semver version text
};

/// A sentinel's status; version is the recorded text and set only when Recorded, problem says
/// why the file could not be read and is set only when Unreadable.
struct SentinelReading {
  SentinelStatus status = SentinelStatus::Missing;
  std::string version;
  std::string problem;

  friend bool operator==(const SentinelReading&, const SentinelReading&) = default;
};

/// Classifies the bytes of an existing sentinel file (Unusable or Recorded).
SentinelReading classify_sentinel(std::string_view content);

/// The exact sentinel bytes for a version: compact JSON, no trailing newline.
std::string sentinel_json(std::string_view version_text);

}  // namespace kez
