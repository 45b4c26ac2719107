// OS seam: included by kez, implemented in sys/.
#pragma once

#include <filesystem>
#include <string_view>

#include "sys/file_info.hpp"
#include "sys/native_handle.hpp"

namespace kez {

/// Writes all of content to file at its current position, going on after an interrupted or
/// partial write; throws std::system_error naming path.
void write_all(const NativeHandle& file, std::string_view content,
               const std::filesystem::path& path);

/// Gives the open file exactly mode, whatever the umask; throws std::system_error naming path.
/// A backend without permission bits (Windows) does nothing.
void set_file_mode(const NativeHandle& file, FileMode mode, const std::filesystem::path& path);

/// Asks the storage under file to keep what was written to it, so that a power cut after this
/// returns cannot lose it: fsync on Linux, F_FULLFSYNC on macOS (fsync there only reaches the
/// drive's own cache), FlushFileBuffers on Windows. Throws std::system_error naming path.
void flush_to_storage(const NativeHandle& file, const std::filesystem::path& path);

/// Closes file now; throws std::system_error naming path when the system reports an error at
/// close (some file systems report a failed write only then). The handle holds nothing after.
void close_file(NativeHandle& file, const std::filesystem::path& path);

}  // namespace kez
