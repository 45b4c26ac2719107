#pragma once

namespace kez::posix {

/// Asks the storage under fd to keep what was written to it (see flush_to_storage); returns
/// false with errno set when it cannot.
bool flush_descriptor(int fd) noexcept;

}  // namespace kez::posix
