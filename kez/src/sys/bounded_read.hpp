#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace kez {

/// Why a bounded file read produced no text.
enum class FileReadError { Missing, Unreadable, TooLarge };

/// Reads a whole regular file of at most max_bytes; never blocks on FIFOs.
std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

/// Reads the stream to its end; nullopt (with the rest drained) when it exceeds max_bytes.
std::optional<std::string> read_stream_bounded(std::istream& in, std::size_t max_bytes);

}  // namespace kez
