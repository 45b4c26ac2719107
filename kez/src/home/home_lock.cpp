#include "home/home_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "home/layout.hpp"
#include "sys/errno_error.hpp"

namespace kez {
namespace {

// Holders keep the lock for milliseconds, or a few seconds when the spool is
// busy; polling with a short, growing pause costs nothing in the first case
// and keeps the wait bounded in the second, which a blocking flock cannot.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

// Only kez runs of the home's owner take the lock; nobody else needs to
// open it, and a file others can open is one they can hold locked.
constexpr mode_t kLockFileMode = 0600;

UniqueFd open_lock_file(const DirFd& product_home) {
  // A read-only descriptor is enough for flock.
  try {
    return product_home.open_file(kLockName, O_RDONLY | O_CREAT, kLockFileMode);
  } catch (const std::system_error& e) {
    // An earlier run under umask 0777 (or by hand) may have left the lock
    // without permissions: it is repaired when it is kez's user's own, and
    // reported with the error otherwise.
    if (e.code() != std::errc::permission_denied ||
        !product_home.repair_access(kLockName, S_IRUSR | S_IWUSR)) {
      throw;
    }
  }
  return product_home.open_file(kLockName, O_RDONLY | O_CREAT, kLockFileMode);
}

}  // namespace

HomeLock HomeLock::acquire(const DirFd& product_home, std::chrono::milliseconds timeout) {
  UniqueFd fd = open_lock_file(product_home);
  const std::string path = product_home.path_of(kLockName).string();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause = kFirstPause;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      throw_errno("cannot lock " + path);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw_errno(ETIMEDOUT, "another kez held " + path + " for over " +
                                 std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  return HomeLock(std::move(fd));
}

}  // namespace kez
