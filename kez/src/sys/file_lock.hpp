// OS seam: included by kez, implemented in sys/.
#pragma once

#include <filesystem>

#include "sys/native_handle.hpp"

namespace kez {

/// Tries to take an exclusive lock on the whole of file without waiting: true when taken, false
/// when another holder has it; throws std::system_error naming path on anything else. The lock
/// lasts until the handle is closed, and the system drops it when the holder dies, so a killed
/// run cannot leave it held (flock on POSIX, LockFileEx with LOCKFILE_FAIL_IMMEDIATELY on
/// Windows). A backend retries an interrupted attempt itself. A handle opened for reading only
/// must be enough.
bool try_lock_exclusive(const NativeHandle& file, const std::filesystem::path& path);

}  // namespace kez
