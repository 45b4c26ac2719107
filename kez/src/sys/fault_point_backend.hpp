// Inside the OS seam: sys/ only, never included from outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/native_handle.hpp"

// What each backend gives the fault simulation written once in
// sys/fault_point.cpp: which file an open handle is, a handle of the
// simulation's own that keeps the file reachable after kez closed, renamed
// or removed it, the crash itself, and appending to the log. Compiled into
// fault-simulation builds only.
namespace kez::fault_point_backend {

/// What tells one file from every other, however it is named and through whichever handle:
/// device and inode on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the open file; nullopt when the system cannot tell it.
std::optional<FileIdentity> identity_of(NativeHandleValue file) noexcept;

/// A handle of the simulation's own on the open file, with the same access (to empty it at a
/// crash); no_native_handle() when none can be had. Closed with close_native_handle.
NativeHandleValue keep_open(NativeHandleValue file) noexcept;

/// Empties every file in kept, then ends the process at once with kSimulatedCrashExitCode:
/// no destructor runs, no lock is released first, nothing buffered in the process is written.
[[noreturn]] void crash(std::span<const NativeHandleValue> kept) noexcept;

/// Appends line to the file at path (UTF-8), creating it; a failure passes silently, as the
/// test then sees no line.
void append_to_log(const std::string& path, std::string_view line) noexcept;

}  // namespace kez::fault_point_backend
