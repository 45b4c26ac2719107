// OS seam: included by kez, implemented in sys/.
#pragma once

#include <cstdint>

namespace kez {

/// What a name in a folder is, as far as kez cares: only files and folders are ever opened; a
/// symlink (a reparse point on Windows) is never followed, and anything else (FIFO, socket,
/// device) is never opened, so it cannot stall kez.
enum class EntryKind { File, Folder, Symlink, Other };

/// What tells two files apart on one machine: the device and inode on POSIX systems, the
/// volume serial number and 128-bit file id on Windows. Two names with equal identities are
/// the same file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file_low = 0;
  std::uint64_t file_high = 0;  // 0 on POSIX; the upper half of a Windows FILE_ID_128
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// What kez learns from looking at a file or folder without opening it for reading.
struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;  // bytes, for a file; meaningless for the rest
  FileIdentity identity;
};

/// Permissions for a file kez creates, as POSIX permission bits. A backend without them
/// (Windows) keeps the folder's inherited access and ignores the bits.
struct FileMode {
  std::uint16_t bits = 0;
  friend bool operator==(const FileMode&, const FileMode&) = default;
};

/// Only the owner reads and writes: the lock, the spool, a file still being written.
inline constexpr FileMode kPrivateFileMode{0600};
/// The owner writes, everyone reads: state that is not secret (the sentinel, markers).
inline constexpr FileMode kSharedFileMode{0644};
/// The owner writes, everyone lists and enters.
inline constexpr FileMode kSharedFolderMode{0755};
/// What the owner of a folder needs of it to use it: everything.
inline constexpr FileMode kOwnerFolderAccess{0700};

/// What an open of a file in a folder is for. Every intent opens the name itself, never
/// through a symlink, never blocks (a FIFO or device is refused), and gives a handle only to a
/// regular file. A file an intent creates gets exactly the mode asked for, whatever the umask,
/// and the folder's owner when kez runs as root in someone else's folder.
enum class OpenIntent {
  /// Read an existing file; missing is an error.
  Read,
  /// Read, creating the file when missing (a lock file: the handle is only ever locked).
  ReadOrCreate,
  /// Write, creating the file when missing (a marker whose presence is what counts).
  WriteOrCreate,
  /// Write a file that must not exist yet (a temporary file); an existing one is an error
  /// whose code is std::errc::file_exists.
  CreateExclusive,
};

}  // namespace kez
