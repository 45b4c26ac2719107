#pragma once

#include <sys/stat.h>

#include "sys/file_info.hpp"

namespace kez::posix {

/// The identity stat gives a file: its device and inode.
inline FileIdentity identity_of(const struct stat& info) {
  return {.volume = static_cast<std::uint64_t>(info.st_dev),
          .file_low = static_cast<std::uint64_t>(info.st_ino),
          .file_high = 0};
}

/// What stat says of a file, in kez's terms.
inline EntryInfo entry_info_of(const struct stat& info) {
  EntryKind kind = EntryKind::Other;
  if (S_ISREG(info.st_mode)) {
    kind = EntryKind::File;
  } else if (S_ISDIR(info.st_mode)) {
    kind = EntryKind::Folder;
  } else if (S_ISLNK(info.st_mode)) {
    kind = EntryKind::Symlink;
  }
  return {.kind = kind,
          .size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0,
          .identity = identity_of(info)};
}

}  // namespace kez::posix
