#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "../test_support.hpp"
#include "kez_process.hpp"

namespace kez::testing {

/// The two versions the process tests move between.
inline constexpr std::string_view kOldVersion = "1.10.9";
inline constexpr std::string_view kNewVersion = "1.10.10";

/// PRAGMA integrity_check of the database at db_path ("ok" when sound).
std::string spool_integrity(const std::filesystem::path& db_path);

/// A throw-away product home (<root>/home) and plugin root (<root>/plugin, with the six-entry
/// changelog) for runs of the real kez.
class KezHome {
 public:
  KezHome();

  /// The directory holding home and plugin root, removed with everything in it.
  const std::filesystem::path& root() const { return root_.path(); }
  /// The product home (QMB_HOME).
  std::filesystem::path home() const { return root() / "home"; }
  /// The plugin root (CLAUDE_PLUGIN_ROOT).
  std::filesystem::path plugin() const { return root() / "plugin"; }
  /// The sentinel file in the home.
  std::filesystem::path sentinel() const { return home() / "last-seen-version.json"; }
  /// The directory of perch id.
  std::filesystem::path perch_dir(std::string_view id) const {
    return home() / "kezery" / std::string(id);
  }
  /// The spool database of perch id.
  std::filesystem::path spool(std::string_view id) const { return perch_dir(id) / "spool.db"; }

  /// Adds the perch kezery/<id> serving session.
  void add_perch(std::string_view id, std::string_view session,
                 std::string_view mode = "listen") const;
  /// Queues a message in the spool of perch id, as a listener's peers would.
  void queue(std::string_view id, std::string_view from_id, std::string_view body) const;
  /// Writes the sentinel as kez would for version.
  void record(std::string_view version) const;
  /// A `kez hook-idle` run from session with version running.
  KezRun hook_idle(std::string_view session, std::string_view version) const;
  /// A `kez version-remind version` run.
  KezRun version_remind(std::string_view version) const;
  /// Rows in the spools of all perches (real directories under kezery/ with a spool.db).
  std::size_t total_rows() const;

 private:
  TempDir root_;
};

}  // namespace kez::testing
