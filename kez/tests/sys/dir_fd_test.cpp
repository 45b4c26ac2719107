#include "sys/dir_fd.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

// Files of one device differ by inode alone: an identity that compared only
// devices would take any file of the home for the one kez walked to.
TEST(dir_fd, identity_tells_files_of_one_device_apart) {
  const TempDir dir;
  write_text(dir.path() / "a", "a");
  write_text(dir.path() / "b", "a");
  std::filesystem::create_hard_link(dir.path() / "a", dir.path() / "a-link");
  std::filesystem::create_directory(dir.path() / "sub");
  const DirFd opened = DirFd::open_path(dir.path(), false);
  const DirFd sub = DirFd::open_path(dir.path() / "sub", false);

  EXPECT_EQ(opened.entry("a")->identity, opened.entry("a-link")->identity);
  EXPECT_NE(opened.entry("a")->identity, opened.entry("b")->identity);
  EXPECT_EQ(sub.info().identity, opened.entry("sub")->identity);
  EXPECT_NE(sub.info().identity, opened.info().identity);
}

// What an entry is decides whether kez opens it at all: only files and
// folders are, and a symlink must show as one, not as what it points to.
TEST(dir_fd, entry_tells_each_kind_without_following_a_symlink) {
  SKIP_WITHOUT_SYMLINKS();
  const TempDir dir;
  write_text(dir.path() / "file", "12345");
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_TRUE(kez::testing::plant_symlink(dir.path() / "file", dir.path() / "link"));
  const bool has_fifo = kez::testing::make_fifo(dir.path() / "fifo");
  EXPECT_EQ(has_fifo, kez::testing::kFoldersHoldFifos);
  const DirFd opened = DirFd::open_path(dir.path(), false);

  struct Case {
    const char* name;
    EntryKind kind;
  };
  for (const Case& c : {Case{"file", EntryKind::File}, Case{"folder", EntryKind::Folder},
                        Case{"link", EntryKind::Symlink}, Case{"fifo", EntryKind::Other}}) {
    if (std::string_view(c.name) == "fifo" && !has_fifo) {
      continue;  // Windows has no FIFOs in folders
    }
    const std::optional<EntryInfo> info = opened.entry(c.name);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->kind, c.kind) << c.name;
  }
  EXPECT_EQ(opened.entry("file")->size, 5U);
  EXPECT_FALSE(opened.entry("missing"));
  EXPECT_EQ(opened.info().kind, EntryKind::Folder);
}

// remove_tree's one step that differs between systems: only an empty folder
// goes, and what is not one stays as it was.
TEST(dir_fd, remove_dir_removes_only_an_empty_folder) {
  const TempDir dir;
  std::filesystem::create_directory(dir.path() / "empty");
  std::filesystem::create_directory(dir.path() / "full");
  write_text(dir.path() / "full" / "kept", "x");
  write_text(dir.path() / "file", "x");
  const DirFd opened = DirFd::open_path(dir.path(), false);

  EXPECT_TRUE(opened.remove_dir("empty"));
  EXPECT_FALSE(opened.entry("empty"));
  EXPECT_FALSE(opened.remove_dir("empty"));
  try {
    opened.remove_dir("full");
    ADD_FAILURE() << "a folder with a file in it was removed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::directory_not_empty) << e.what();
  }
  EXPECT_THROW(opened.remove_dir("file"), std::system_error);
  EXPECT_EQ(kez::testing::read_text(dir.path() / "full" / "kept"), "x");
  EXPECT_EQ(kez::testing::read_text(dir.path() / "file"), "x");
}

}  // namespace
}  // namespace kez
