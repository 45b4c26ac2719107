// OS seam: included by kez, implemented in sys/.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sys/bounded_read.hpp"

namespace kez {

/// The start of a file that is to be run, and whether it may be.
struct FileHead {
  std::string bytes;               ///< the first bytes, at most the number asked for
  std::optional<bool> executable;  ///< whether its owner may run it; nullopt where files carry
                                   ///< no such permission (Windows)
};

/// Reads the first max_bytes of the regular file at path (fewer when it is shorter), whatever
/// its size. The last name of path is never followed when it is a symlink, and nothing but a
/// regular file is read, so a FIFO cannot stall the caller. Fails, naming path, as
/// read_file_bounded does: missing, a symlink, not a regular file, unreadable.
std::expected<FileHead, FileReadError> read_file_head(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

}  // namespace kez
