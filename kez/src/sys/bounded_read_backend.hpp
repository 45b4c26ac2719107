// Inside the OS seam: sys/ only, never included from outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/bounded_read.hpp"
#include "sys/dir_fd.hpp"
#include "sys/native_handle.hpp"

// What each backend gives the bounded reads written once in
// sys/bounded_read.cpp and sys/file_head.cpp: how to open a file for
// reading, what the open file is, and how to read some of it. Every failure
// comes back as the read_refusal the caller reports.
namespace kez::bounded_read_backend {

/// Whether a symlink (a reparse point on Windows) as the last name of a path is followed, as
/// the system's own open follows it, or refused as a symlink.
enum class Follow { Yes, No };

/// Opens path for reading without ever waiting on what it names (a FIFO opens, and is refused
/// by describe_regular).
std::expected<NativeHandle, FileReadError> open_for_reading(const std::filesystem::path& path,
                                                            Follow follow);

/// Opens name in dir for reading, never following a symlink, never waiting.
std::expected<NativeHandle, FileReadError> open_for_reading(const DirFd& dir,
                                                            std::string_view name);

/// What an open regular file is.
struct RegularFile {
  std::uint64_t size = 0;
  std::optional<bool> executable;  ///< whether its owner may run it; nullopt where files carry
                                   ///< no such permission (Windows)
};

/// Describes the open file, refusing, under name, anything but a regular file.
std::expected<RegularFile, FileReadError> describe_regular(NativeHandleValue file,
                                                           const std::string& name);

/// Reads at most room bytes of the open file into buffer: how many (0 at its end), or the
/// system's reason it could not. An interrupted read is tried again.
std::expected<std::size_t, std::string> read_some(NativeHandleValue file, char* buffer,
                                                  std::size_t room);

}  // namespace kez::bounded_read_backend
