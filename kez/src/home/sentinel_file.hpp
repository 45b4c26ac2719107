#pragma once

#include <cstddef>
#include <string_view>

#include "store/atomic_file.hpp"
#include "sys/dir_fd.hpp"
#include "text/sentinel.hpp"

namespace kez {

/// Largest sentinel kez reads; kez only ever writes a few dozen bytes, so anything larger is
/// not one of its own.
inline constexpr std::size_t kMaxSentinelBytes = std::size_t{1024} * 1024;

/// Reads and classifies last-seen-version.json in the product home. A file that is there but
/// cannot be read (a symlink, not a regular file, no permission, an I/O error) is Unreadable,
/// never Missing; a regular file over kMaxSentinelBytes is Unusable, found from its size alone.
SentinelReading read_sentinel(const DirFd& product_home);

/// Writes the sentinel for version_text aside, ready to replace the current one on commit().
/// Call with the home lock held: it also clears temp files left by writers that were killed.
StagedFile stage_sentinel(const DirFd& product_home, std::string_view version_text);

/// Puts staged content for the sentinel in place, and forgets any sentinel left pending.
void commit_sentinel(StagedFile& staged, const DirFd& product_home);

/// Keeps staged content that could not replace the sentinel aside, as the sign that its notice
/// is already queued; failure is ignored, at the cost of that notice being queued again.
void keep_sentinel_pending(StagedFile& staged) noexcept;

/// Atomically records version_text as the last seen version; throws std::system_error on failure.
void write_sentinel(const DirFd& product_home, std::string_view version_text);

}  // namespace kez
