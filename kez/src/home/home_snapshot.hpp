#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home/perch.hpp"
#include "sys/dir_fd.hpp"
#include "text/semver.hpp"
#include "text/sentinel.hpp"

namespace kez {

/// The sentinel as a decision needs it: its state, and the version it records, parsed once.
struct SentinelSnapshot {
  SentinelStatus status = SentinelStatus::Missing;
  std::string text;                  ///< the recorded version's text; set when Recorded
  std::optional<SemVer> version;     ///< the recorded version; set when Recorded
  std::string problem;               ///< why it cannot be read; set when Unreadable
  std::optional<std::string> bytes;  ///< the file's bytes, kept only for a report

  friend bool operator==(const SentinelSnapshot&, const SentinelSnapshot&) = default;
};

/// Everything in a product home that decides what a stop does, read without writing.
struct HomeSnapshot {
  std::optional<std::filesystem::path> path;  ///< the product home; none when none is configured
  bool exists = false;                        ///< false: hook-idle would create it
  SentinelSnapshot sentinel;
  /// The version of a sentinel kept aside: a stop queued its notice, then could not replace the
  /// sentinel. Set only when it holds a valid version.
  std::optional<SemVer> kept_aside;
  std::vector<PerchSnapshot> perches;  ///< by directory name
  std::string kezery_problem;          ///< why kezery/ cannot be read; empty when it can

  friend bool operator==(const HomeSnapshot&, const HomeSnapshot&) = default;
};

/// Whether a snapshot keeps the sentinel's bytes: only a report shows them.
enum class SentinelBytes { Drop, Keep };

/// Reads the home through home, one name at a time, never following a symlink below it.
/// Never writes; never throws for what it finds inside (that is recorded in the snapshot).
HomeSnapshot take_snapshot(const DirFd& home, SentinelBytes bytes = SentinelBytes::Drop);

/// As above for the home at path; exists is false when it does not exist, and no path gives an
/// empty snapshot. Throws std::system_error when it exists but cannot be opened as a directory.
HomeSnapshot take_snapshot(const std::optional<std::filesystem::path>& path,
                           SentinelBytes bytes = SentinelBytes::Drop);

}  // namespace kez
