#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sys/dir_fd.hpp"
#include "sys/file_io.hpp"
#include "sys/native_handle.hpp"

namespace kez {

/// The steps of an atomic replace whose order decides what a crash leaves behind: the temp
/// file's content is written and flushed before the rename, and the folder is flushed after
/// it. Each defaults to the system's own; a test replaces them with its own to record their
/// order. Functions rather than virtual calls: these run when no descriptor may be left (a
/// descriptor limit reached), and UBSan's check of a virtual call needs one.
struct ReplaceSteps {
  /// Writes content to the new temp file; throws std::system_error.
  std::function<void(const NativeHandle& file, std::string_view content,
                     const std::filesystem::path& path)>
      write = write_all;
  /// Flushes the temp file to storage; throws std::system_error.
  std::function<void(const NativeHandle& file, const std::filesystem::path& path)> flush_file =
      flush_to_storage;
  /// Renames from to to in dir; throws std::system_error.
  std::function<void(const DirFd& dir, std::string_view from, std::string_view to)> rename =
      [](const DirFd& dir, std::string_view from, std::string_view to) { dir.rename(from, to); };
  /// Flushes dir's entries; never fails the replace.
  std::function<void(const DirFd& dir)> flush_folder = [](const DirFd& dir) { dir.sync(); };
};

/// New content for the file target in dir, written and flushed to a temp file beside it;
/// commit() puts it in place with one rename, and dropping it uncommitted removes the temp file.
/// The temp file is named temp_prefix followed by kTempNameSuffixLength random letters and
/// digits, created exclusively, so nothing planted under that name is ever opened.
class StagedFile {
 public:
  /// Writes content aside; throws std::system_error on failure.
  StagedFile(const DirFd& dir, std::string target, const std::string& temp_prefix,
             std::string_view content, ReplaceSteps steps = {});
  /// Takes over other's staged content; other is left with nothing to commit or remove.
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  /// Removes the staged content unless it was committed.
  ~StagedFile();

  /// Atomically replaces the target with the staged content; throws std::system_error on failure.
  void commit();
  /// As commit(), but puts the staged content in place under name instead of the target.
  void commit_as(std::string_view name);

 private:
  DirFd dir_;
  ReplaceSteps steps_;
  std::string target_;
  std::string temp_name_;  // empty once committed or moved from
};

/// How many random characters follow the prefix in a temp file's name.
inline constexpr std::size_t kTempNameSuffixLength = 6;

/// Replaces target in dir with content (temp file beside it, fsync, rename); throws on failure.
void write_file_atomically(const DirFd& dir, std::string_view target, std::string_view temp_prefix,
                           std::string_view content, ReplaceSteps steps = {});

/// Removes the regular files in dir named temp_prefix plus kTempNameSuffixLength letters or
/// digits, which writers killed mid-write leave behind; everything else stays. Only safe while
/// holding whatever lock serialises those writers.
void remove_abandoned_temp_files(const DirFd& dir, std::string_view temp_prefix) noexcept;

}  // namespace kez
