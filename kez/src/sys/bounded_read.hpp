// OS seam: included by kez, implemented in sys/.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sys/dir_fd.hpp"

namespace kez {

/// Why a bounded file read produced no text.
enum class FileReadProblem { Missing, Unreadable, TooLarge };

/// A failed bounded read: what kind of failure, and a one-line message naming the file.
struct FileReadError {
  FileReadProblem problem;
  std::string message;
};

/// Reads a whole regular file of at most max_bytes; never blocks on FIFOs.
std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

/// Hands a whole regular file of at most max_bytes to consume in pieces, as it reads them, so
/// that its size costs no memory; never blocks on FIFOs. Fails as read_file_bounded does, and
/// when the file grows past max_bytes after some pieces were consumed.
std::expected<void, FileReadError> read_file_in_pieces(
    const std::filesystem::path& path, std::size_t max_bytes,
    const std::function<void(std::string_view)>& consume);

/// As read_file_bounded above, for the file name in dir, reached without following a symlink.
std::expected<std::string, FileReadError> read_file_bounded(const DirFd& dir, std::string_view name,
                                                            std::size_t max_bytes);

}  // namespace kez
