// OS seam: included by kez, implemented in sys/.
#pragma once

#include <cstdint>

namespace kez {

/// True when a process with this id exists (ours or another user's); false for ids of 0 or below.
/// A backend must count a process it may not signal or open as existing (POSIX: kill(pid, 0)
/// answering EPERM; Windows: OpenProcess with the least right, ERROR_ACCESS_DENIED, or a handle
/// whose exit code is still STILL_ACTIVE).
bool process_exists(std::int64_t pid);

}  // namespace kez
