#include "sys/dir_fd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Files of one device differ by inode alone: a same_file that compared only
// devices would take any file of the home for the one kez walked to.
TEST(dir_fd, same_file_tells_files_of_one_device_apart) {
  const TempDir dir;
  write_text(dir.path() / "a", "a");
  write_text(dir.path() / "b", "a");
  std::filesystem::create_hard_link(dir.path() / "a", dir.path() / "a-link");
  const DirFd opened = DirFd::open_path(dir.path(), false);

  EXPECT_TRUE(same_file(stat_of(dir.path() / "a"), stat_of(dir.path() / "a-link")));
  EXPECT_FALSE(same_file(stat_of(dir.path() / "a"), stat_of(dir.path() / "b")));
  EXPECT_TRUE(same_file(opened.status(), stat_of(dir.path())));
  EXPECT_FALSE(same_file(opened.status(), stat_of(dir.path() / "a")));
}

}  // namespace
}  // namespace kez
