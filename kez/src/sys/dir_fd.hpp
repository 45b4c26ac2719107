#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/unique_fd.hpp"

namespace kez {

/// An open directory through which every file below it is reached by one name at a time, never
/// by a path: each step is opened with O_NOFOLLOW, so a symlink or a folder swapped for one
/// cannot lead a read or a write out of the tree it was opened from. Every open also passes
/// O_NONBLOCK and checks the file type, so a FIFO, socket or device in place of a file cannot
/// stall kez. Names must be single path components; errors throw std::system_error whose
/// message names the path.
class DirFd {
 public:
  /// Opens path (symlinks followed: this is the one place a path is resolved), creating it and
  /// its parents first when create is set, each as open_or_create_dir creates one.
  static DirFd open_path(const std::filesystem::path& path, bool create);

  DirFd(DirFd&&) noexcept = default;
  DirFd& operator=(DirFd&&) noexcept = default;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() = default;

  /// A second handle on the same directory.
  DirFd duplicate() const;

  /// The directory name below this one; nullopt when it does not exist. Throws when it is a
  /// symlink, not a directory, or cannot be opened.
  std::optional<DirFd> open_dir(std::string_view name) const;
  /// As open_dir, creating the directory when missing: with exactly mode 0755, whatever the
  /// umask, and when kez runs as root in a directory that belongs to someone else, that owner.
  /// An existing one an earlier run left unusable is repaired first (see repair_access).
  DirFd open_or_create_dir(std::string_view name) const;

  /// Opens the regular file name with flags (O_RDONLY, O_WRONLY, O_CREAT, O_EXCL...); throws when
  /// it is missing (unless O_CREAT), a symlink, or anything but a regular file. A file it creates
  /// gets exactly mode, whatever the umask, and when kez runs as root in a directory that belongs
  /// to someone else, that owner.
  UniqueFd open_file(std::string_view name, int flags, mode_t mode = 0644) const;

  /// Makes the regular file or directory name usable again by the directory's owner, when an
  /// earlier run left its owner no permission at all (a umask of 0777: mode is added) or, run as
  /// root, owned by root in a directory that belongs to someone else. Only a file kez's user owns
  /// is changed (root may change any); true when it changed something. Throws when the change
  /// fails.
  bool repair_access(std::string_view name, mode_t mode) const;
  /// repair_access for the directory name: its owner gets all of rwx back.
  bool repair_folder_access(std::string_view name) const { return repair_access(name, S_IRWXU); }
  /// True when kez, as the user it runs as, may read and write name (never following a symlink).
  bool readable_and_writable(std::string_view name) const;

  /// lstat of name; nullopt when it does not exist, throws on other errors.
  std::optional<struct stat> stat_entry(std::string_view name) const;

  /// Renames from to to, both in this directory (replacing to atomically).
  void rename(std::string_view from, std::string_view to) const;
  /// Removes the file name (never a directory); false when it was already gone.
  bool unlink(std::string_view name) const;
  /// The names in this directory, "." and ".." left out, unsorted.
  std::vector<std::string> names() const;
  /// Flushes the directory's entries (after a rename); failure is ignored.
  void sync() const noexcept;

  /// The path this handle was reached by, for messages only: never opened again.
  const std::filesystem::path& path() const { return path_; }
  /// The path of name below this directory, for messages only.
  std::filesystem::path path_of(std::string_view name) const { return path_ / std::string(name); }
  /// Where the directory is now, as the kernel names it: absolute and free of symlinks.
  std::filesystem::path real_path() const;
  /// fstat of the directory itself.
  struct stat status() const;
  int get() const { return fd_.get(); }

 private:
  // Creates path, which is missing, and what is missing above it, as open_or_create_dir does.
  static DirFd create_missing(const std::filesystem::path& path);
  // Gives a file just created as name its mode and, see foreign_owner, its owner; removes it and
  // throws when that fails.
  void settle_new_file(int fd, std::string_view name, mode_t mode) const;
  // Gives the directory just created as name its mode and, see foreign_owner, its owner;
  // removes it and throws when that fails.
  void settle_new_folder(std::string_view name) const;
  // The directory's status when kez runs as root and the directory belongs to someone else.
  std::optional<struct stat> foreign_owner() const;

  DirFd(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

/// True when a and b describe the same file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace kez
