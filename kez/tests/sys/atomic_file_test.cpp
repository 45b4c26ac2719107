/*
 * Checks replacing a file through a temp file beside it, and the removal of temp files left by
 * earlier writers. The tests use write_file_atomically for a replacement in one call and
 * StagedFile for one that waits for commit. They look at the target and at the folder's full
 * listing, so stray temp files fail them too. They call mkfifo and create symlinks directly, so
 * they need a POSIX system.
 */
#include "sys/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::sorted_names;
using kez::testing::TempDir;
using kez::testing::write_text;

// Shared by the writers and the cleanup, which recognises leftovers by this prefix and a
// six-character ending.
constexpr std::string_view kPrefix = ".state.json.kez-tmp-";

TEST(atomic_file, replaces_content_without_debris) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  const auto target = root.path() / "state.json";

  write_file_atomically(dir, "state.json", kPrefix, "first, and longer");
  // Shorter than the first text, so remains of the old content would show.
  write_file_atomically(dir, "state.json", kPrefix, "second");

  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});
  // Compared as a whole: 0644, with no bit more or less.
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(atomic_file, throws_and_cleans_up_when_the_target_cannot_be_replaced) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  const auto target = root.path() / "occupied";
  // A file cannot be renamed over a folder, so the replacement fails at its last step.
  std::filesystem::create_directories(target / "child");

  EXPECT_THROW_MSG(write_file_atomically(dir, "occupied", kPrefix, "x"), std::system_error,
                   "cannot replace " + target.string() + ": Is a directory");
  // The failed call has to remove its own temp file before the exception leaves it.
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"occupied"});
}

TEST(atomic_file, replaces_a_symlink_at_the_target_instead_of_writing_through_it) {
  TempDir root;
  TempDir elsewhere;
  write_text(elsewhere.path() / "victim", "untouched");
  // Opening state.json for writing would follow this link and change the victim. A rename replaces
  // the link itself.
  std::filesystem::create_symlink(elsewhere.path() / "victim", root.path() / "state.json");

  write_file_atomically(DirFd::open_path(root.path(), false), "state.json", kPrefix, "new");

  EXPECT_EQ(read_text(elsewhere.path() / "victim"), "untouched");
  EXPECT_EQ(std::filesystem::symlink_status(root.path() / "state.json").type(),
            std::filesystem::file_type::regular);
  EXPECT_EQ(read_text(root.path() / "state.json"), "new");
}

TEST(atomic_file, staged_content_appears_only_on_commit) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  const auto target = root.path() / "state.json";
  write_text(target, "old");

  { const StagedFile dropped(dir, "state.json", std::string(kPrefix), "abandoned"); }
  // The dropped StagedFile was destroyed uncommitted, which discards its content and its temp
  // file.
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});

  StagedFile staged(dir, "state.json", std::string(kPrefix), "new");
  // Staging alone must not touch the target; the new content becomes visible at commit.
  EXPECT_EQ(read_text(target), "old");
  staged.commit();
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});
  // The first commit consumed the content, so nothing is left for a second.
  EXPECT_THROW_MSG(staged.commit(), std::logic_error,
                   "staged file for " + target.string() + " has no content to commit");
}

TEST(atomic_file, removes_only_temp_files_abandoned_by_writers_of_the_target) {
  TempDir root;
  TempDir elsewhere;
  write_text(elsewhere.path() / "victim", "untouched");
  // Just the second and third names are removed. The others have an ending of the wrong length or
  // with a dot and a dash, or do not start with the prefix.
  for (const char* name :
       {"state.json", ".state.json.kez-tmp-a1B2c3", ".state.json.kez-tmp-zzzzzz",
        ".state.json.kez-tmp-abc", ".state.json.kez-tmp-abcdefg", ".state.json.kez-tmp-ab.c-d",
        ".state.json.a1B2c3", ".other.json.kez-tmp-a1B2c3", "state.json.backup",
        "state.json.kez-tmp-a1B2c3"}) {
    write_text(root.path() / name, "x");
  }
  // The folder, the link and the FIFO below have names that match, so they test that cleanup also
  // checks the entry's type.
  std::filesystem::create_directory(root.path() / ".state.json.kez-tmp-dir123");
  std::filesystem::create_symlink(elsewhere.path() / "victim",
                                  root.path() / ".state.json.kez-tmp-link12");
  // Asserted, since the expected list below counts on the FIFO being there.
  ASSERT_EQ(::mkfifo((root.path() / ".state.json.kez-tmp-fifo12").c_str(), 0644), 0);

  remove_abandoned_temp_files(DirFd::open_path(root.path(), false), kPrefix);

  EXPECT_EQ(
      sorted_names(root.path()),
      (std::vector<std::string>{".other.json.kez-tmp-a1B2c3", ".state.json.a1B2c3",
                                ".state.json.kez-tmp-ab.c-d", ".state.json.kez-tmp-abc",
                                ".state.json.kez-tmp-abcdefg", ".state.json.kez-tmp-dir123",
                                ".state.json.kez-tmp-fifo12", ".state.json.kez-tmp-link12",
                                "state.json", "state.json.backup", "state.json.kez-tmp-a1B2c3"}));
  // Cleanup must not reach through the link to its target.
  EXPECT_EQ(read_text(elsewhere.path() / "victim"), "untouched");
}

}  // namespace
}  // namespace kez
