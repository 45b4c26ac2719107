#pragma once

#include <chrono>

#include "sys/dir_fd.hpp"
#include "sys/native_handle.hpp"

namespace kez {

/// How long a kez run waits for another to finish with the product home.
inline constexpr std::chrono::milliseconds kHomeLockTimeout{10'000};

/// An exclusive advisory lock (sys/file_lock.hpp) on <product home>/.kez.lock, held while the
/// object lives. Every kez run that reads and rewrites the sentinel takes it, so their steps never
/// interleave; the kernel drops it when the holder dies, so a killed run cannot leave the home
/// locked.
class HomeLock {
 public:
  /// Creates the lock file if needed and waits up to timeout for the lock; throws
  /// std::system_error when the file cannot be opened or the lock is not free in time.
  static HomeLock acquire(const DirFd& product_home,
                          std::chrono::milliseconds timeout = kHomeLockTimeout);

 private:
  explicit HomeLock(NativeHandle fd) : fd_(std::move(fd)) {}

  NativeHandle fd_;  // closing it releases the lock
};

}  // namespace kez
