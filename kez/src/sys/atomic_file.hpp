#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kez {

/// New content for a file, written and flushed to a temp file beside it; commit() puts it in
/// place with one rename, and dropping it uncommitted removes the temp file.
class StagedFile {
 public:
  /// Creates the target's directory if needed and writes content aside; throws on failure.
  StagedFile(std::filesystem::path target, std::string_view content);
  /// Takes over other's staged content; other is left with nothing to commit or remove.
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  /// Removes the staged content unless it was committed.
  ~StagedFile();

  /// Atomically replaces the target with the staged content; throws on failure.
  void commit();

 private:
  std::filesystem::path target_;
  std::string temp_path_;  // empty once committed or moved from
};

/// Replaces target with content (temp file in its directory, fsync, rename); throws on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

/// Removes temp files that writers of target left when killed mid-write. Only safe while
/// holding whatever lock serialises those writers.
void remove_abandoned_temp_files(const std::filesystem::path& target) noexcept;

}  // namespace kez
