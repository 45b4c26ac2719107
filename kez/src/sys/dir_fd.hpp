// OS seam: included by kez, implemented in sys/.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/file_info.hpp"
#include "sys/native_handle.hpp"
#include "sys/utf8_path.hpp"

namespace kez {

/// An open directory through which every file below it is reached by one name at a time, never
/// by a path: each step is opened without following a symlink (O_NOFOLLOW; on Windows, a
/// reparse point is refused), so a symlink or a folder swapped for one cannot lead a read or a
/// write out of the tree it was opened from. No open blocks (O_NONBLOCK), and each checks the
/// file's kind, so a FIFO, socket or device in place of a file cannot stall kez. Names must be
/// single path components; errors throw std::system_error whose message names the path.
///
/// A backend must open every name relative to this handle (openat; NtCreateFile with a root
/// directory handle), rename and delete relative to it, and share every file it opens for
/// reading, writing and deletion, so that a reader never blocks a rename.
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

  /// Opens the regular file name for intent (see OpenIntent); throws when it is missing (unless
  /// the intent creates it), a symlink, or anything but a regular file. A file it creates gets
  /// exactly mode, whatever the umask, and when kez runs as root in a directory that belongs to
  /// someone else, that owner; it is created exclusively, so kez knows it is its own to set up.
  NativeHandle open_file(std::string_view name, OpenIntent intent,
                         FileMode mode = kSharedFileMode) const;

  /// Makes the regular file or directory name usable again by the directory's owner, when an
  /// earlier run left its owner no permission at all (a umask of 0777: mode is added) or, run as
  /// root, owned by root in a directory that belongs to someone else. Only a file kez's user owns
  /// is changed (root may change any); true when it changed something. Throws when the change
  /// fails. A backend without owners and permission bits (Windows) changes nothing and answers
  /// false.
  bool repair_access(std::string_view name, FileMode mode) const;
  /// repair_access for the directory name: its owner gets all of rwx back.
  bool repair_folder_access(std::string_view name) const {
    return repair_access(name, kOwnerFolderAccess);
  }
  /// True when kez, as the user it runs as, may read and write name (never following a symlink).
  bool readable_and_writable(std::string_view name) const;

  /// What name is, looked at without following a symlink; nullopt when it does not exist,
  /// throws on other errors.
  std::optional<EntryInfo> entry(std::string_view name) const;

  /// Renames from to to, both in this directory (replacing to atomically, even while another
  /// process has to open: POSIX semantics, which Windows gives through FILE_RENAME_INFO_EX).
  void rename(std::string_view from, std::string_view to) const;
  /// Removes the file name (never a directory); false when it was already gone.
  bool unlink(std::string_view name) const;
  /// Removes the empty directory name, never what a symlink leads to; false when it was already
  /// gone. Throws when it is not empty (something was added since it was emptied) or cannot be
  /// removed.
  bool remove_dir(std::string_view name) const;
  /// The names in this directory, "." and ".." left out, unsorted.
  std::vector<std::string> names() const;
  /// Flushes the directory's entries (after a rename); failure is ignored. Where the system
  /// keeps entries durable by itself (Windows), this does nothing.
  void sync() const noexcept;

  /// The path this handle was reached by, for messages only: never opened again.
  const std::filesystem::path& path() const { return path_; }
  /// The path of name below this directory, for messages only.
  std::filesystem::path path_of(std::string_view name) const {
    return path_ / path_from_utf8(name);
  }
  /// Where the directory is now, as the kernel names it: absolute and free of symlinks
  /// (/proc/self/fd on Linux, F_GETPATH on macOS, the final path of the handle on Windows).
  std::filesystem::path real_path() const;
  /// What the directory itself is (its identity above all).
  EntryInfo info() const;
  /// The system's handle of the directory, for sys/'s backends only.
  NativeHandleValue get() const { return fd_.get(); }

 private:
  // Creates path, which is missing, and what is missing above it, as open_or_create_dir does
  // (sys/dir_fd.cpp, for every backend).
  static DirFd create_missing(const std::filesystem::path& path);
  // The folder at path, opened only to create what is missing in it; nullopt when it is missing
  // too. Throws for anything else. Each backend's.
  static std::optional<DirFd> open_to_create_in(const std::filesystem::path& path);

  DirFd(NativeHandle fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  NativeHandle fd_;
  std::filesystem::path path_;
};

}  // namespace kez
