#include "home/home_lock.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "home/layout.hpp"
#include "sys/errno_error.hpp"
#include "sys/file_lock.hpp"

namespace kez {
namespace {

// Holders keep the lock for milliseconds, or a few seconds when the spool is
// busy; polling with a short, growing pause costs nothing in the first case
// and keeps the wait bounded in the second, which a blocking flock cannot.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

// Only kez runs of the home's owner take the lock; nobody else needs to
// open it, and a file others can open is one they can hold locked.
constexpr FileMode kLockFileMode = kPrivateFileMode;

NativeHandle open_lock_file(const DirFd& product_home) {
  // A read-only handle is enough for the lock.
  try {
    return product_home.open_file(kLockName, OpenIntent::ReadOrCreate, kLockFileMode);
  } catch (const std::system_error& e) {
    // An earlier run under umask 0777 (or by hand) may have left the lock
    // without permissions: it is repaired when it is kez's user's own, and
    // reported with the error otherwise.
    if (e.code() != std::errc::permission_denied ||
        !product_home.repair_access(kLockName, kPrivateFileMode)) {
      throw;
    }
  }
  return product_home.open_file(kLockName, OpenIntent::ReadOrCreate, kLockFileMode);
}

}  // namespace

HomeLock HomeLock::acquire(const DirFd& product_home, std::chrono::milliseconds timeout) {
  NativeHandle fd = open_lock_file(product_home);
  const std::filesystem::path path = product_home.path_of(kLockName);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause = kFirstPause;
  while (!try_lock_exclusive(fd, path)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw_error(std::errc::timed_out, "another kez held " + path.string() + " for over " +
                                            std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  return HomeLock(std::move(fd));
}

}  // namespace kez
