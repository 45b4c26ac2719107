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

namespace kez {
namespace {

// Holders keep the lock for milliseconds, or a few seconds when the spool is
// busy; polling with a short, growing pause costs nothing in the first case
// and keeps the wait bounded in the second, which a blocking flock cannot.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

UniqueFd open_lock_file(const std::filesystem::path& product_home) {
  std::filesystem::create_directories(product_home);
  const std::filesystem::path path = lock_path(product_home);
  // A read-only descriptor is enough for flock. O_NOFOLLOW keeps a planted
  // symlink from making kez create files elsewhere, and O_NONBLOCK keeps a
  // planted FIFO from stalling the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) {
    throw_errno(errno, "cannot open the lock file " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw_errno(EINVAL, "the lock file " + path.string() + " is not a regular file");
  }
  return fd;
}

}  // namespace

HomeLock HomeLock::acquire(const std::filesystem::path& product_home,
                           std::chrono::milliseconds timeout) {
  UniqueFd fd = open_lock_file(product_home);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause = kFirstPause;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      throw_errno(errno, "cannot lock " + lock_path(product_home).string());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw_errno(ETIMEDOUT, "another kez held " + lock_path(product_home).string() + " for over " +
                                 std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  return HomeLock(std::move(fd));
}

}  // namespace kez
