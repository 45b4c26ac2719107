#pragma once

namespace kez {

/// Asks the storage under fd to keep what was written to it, as fsync does;
/// returns false with errno set when it cannot.
bool flush_to_storage(int fd) noexcept;

}  // namespace kez
