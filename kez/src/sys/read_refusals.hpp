// Inside the OS seam: sys/ only, never included from outside it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sys/bounded_read.hpp"

namespace kez::read_refusal {

// How every backend's bounded reads (read_file_bounded, read_file_in_pieces,
// read_file_head) say why a file gave no text, worded once: callers and tests
// compare these messages whole, whatever the system.

/// "<name> does not exist".
std::unexpected<FileReadError> missing(const std::string& name);
/// "cannot read <name>: <why>".
std::unexpected<FileReadError> unreadable(const std::string& name, std::string_view why);
/// "<name> is larger than <max_bytes> bytes".
std::unexpected<FileReadError> too_large(const std::string& name, std::size_t max_bytes);
/// A symlink (a reparse point on Windows) as the name itself: never followed.
std::unexpected<FileReadError> symlink(const std::string& name);
/// A FIFO, folder, device or anything else that is not a regular file.
std::unexpected<FileReadError> not_regular(const std::string& name);

}  // namespace kez::read_refusal
