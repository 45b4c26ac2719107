#pragma once

#include <string_view>

#include "sys/atomic_file.hpp"
#include "sys/dir_fd.hpp"
#include "text/sentinel.hpp"

namespace kez {

/// Reads and classifies last-seen-version.json in the product home. A file that is there but
/// cannot be read (a symlink, not a regular file, over 1 MiB, no permission, an I/O error) is
/// Unreadable, never Missing.
SentinelReading read_sentinel(const DirFd& product_home);

/// Writes the sentinel for version_text aside, ready to replace the current one on commit().
/// Call with the home lock held: it also clears temp files left by writers that were killed.
StagedFile stage_sentinel(const DirFd& product_home, std::string_view version_text);

/// Atomically records version_text as the last seen version; throws std::system_error on failure.
void write_sentinel(const DirFd& product_home, std::string_view version_text);

}  // namespace kez
