/*
 * Checks the lock file that keeps two kez processes from working on one home at once: that it
 * excludes, times out and is released, that it refuses anything but a plain file at its path, and
 * that the descriptors held do not pass to child processes. A HomeLock holds the lock for as long
 * as the object lives, so the tests use scopes to decide when it is free.
 */
#include "home/home_lock.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <set>

#include "home/spool.hpp"
#include "platform_support.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using namespace std::chrono_literals;
using kez::testing::TempDir;
using kez::testing::write_text;

TEST(home_lock, excludes_a_second_holder_until_the_first_is_released) {
  TempDir root;
  // The folder does not exist yet; open_path with true creates it, and the lock file then appears
  // inside.
  const auto home = root.path() / "not-yet-created";
  const DirFd dir = DirFd::open_path(home, true);
  {
    // Both attempts come from this one process and the same DirFd, so the lock must also exclude a
    // second holder within a process.
    const HomeLock first = HomeLock::acquire(dir);
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".kez.lock"));
    EXPECT_THROW_MSG(HomeLock::acquire(dir, 50ms), std::system_error,
                     "another kez held " + (home / ".kez.lock").string() +
                         " for over 50 ms: Connection timed out");
  }
  // With no time to wait, this succeeds only if the end of the block above released the lock at
  // once.
  EXPECT_NO_THROW(HomeLock::acquire(dir, 0ms));
}

// Each case plants something other than a regular file at the lock's path and expects acquire to
// fail without waiting. The fifo matters because a plain open of one can block until another
// process opens the other end.
TEST(home_lock, refuses_a_lock_path_that_is_not_a_plain_file) {
  SKIP_WITHOUT_SYMLINKS();
  struct Case {
    std::string name;
    void (*plant)(const std::filesystem::path& lock, const std::filesystem::path& elsewhere);
  };
  const Case cases[] = {
      {"symlink",
       [](const auto& lock, const auto& elsewhere) {
         EXPECT_TRUE(kez::testing::plant_symlink(elsewhere, lock));
       }},
      {"directory", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }},
      {"fifo", [](const auto& lock, const auto&) { ASSERT_TRUE(kez::testing::make_fifo(lock)); }},
  };
  for (const Case& c : cases) {
    if (c.name == "fifo" && !kez::testing::kFoldersHoldFifos) {
      continue;  // Windows has no FIFOs in folders
    }
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir other;
    const auto elsewhere = other.path() / "created-through-the-link";
    c.plant(home.path() / ".kez.lock", elsewhere);

    EXPECT_THROW(HomeLock::acquire(DirFd::open_path(home.path(), false), 0ms), std::system_error);
    // The symlink points at a name that does not exist, so an open that followed it while creating
    // would leave a new file there.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
}

#ifndef _WIN32
// The descriptors open now; the listing's own, closed by the time it returns, is left out.
std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(testing::open_descriptor_dir())) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  // Reading the folder takes a descriptor of its own, which shows up in the listing but is closed
  // by now; F_GETFD fails on it and it is dropped.
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

// A descriptor without FD_CLOEXEC would outlive kez in anything it ever
// starts, holding the lock or the spool, or the host's pipes, open.
TEST(home_lock, it_and_the_spool_hold_only_close_on_exec_descriptors) {
  TempDir home;
  // Descriptors the test runner already had open are not kez's concern, so they are noted first
  // and skipped in the loop.
  const std::set<int> before = open_descriptors();

  const DirFd dir = DirFd::open_path(home.path(), false);
  const HomeLock lock = HomeLock::acquire(dir);
  Spool spool(dir, dir.open_or_create_dir("perch"));
  spool.enqueue("sender", "body");

  std::size_t held = 0;
  for (const int fd : open_descriptors()) {
    if (before.contains(fd)) {
      continue;
    }
    ++held;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " -> " << testing::descriptor_target(fd);
  }
  // Without a lower bound the loop could find nothing new and pass without checking a single flag.
  EXPECT_GE(held, 3u);
}
#else
TEST(home_lock, it_and_the_spool_hold_only_close_on_exec_descriptors) {
  GTEST_SKIP() << "Windows hands a child only the handles marked inheritable, and kez marks none;"
                  " a process cannot list its own handles without NtQuerySystemInformation";
}
#endif

}  // namespace
}  // namespace kez
