#include "sys/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::sorted_names;
using kez::testing::TempDir;
using kez::testing::write_text;

TEST(atomic_file, creates_missing_parents_and_replaces_content_without_debris) {
  TempDir root;
  const auto target = root.path() / "a" / "b" / "state.json";

  write_file_atomically(target, "first, and longer");
  write_file_atomically(target, "second");

  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(sorted_names(target.parent_path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(atomic_file, throws_and_cleans_up_when_the_target_cannot_be_replaced) {
  TempDir root;
  const auto target = root.path() / "occupied";
  std::filesystem::create_directories(target / "child");

  EXPECT_THROW_MSG(write_file_atomically(target, "x"), std::system_error,
                   "cannot replace " + target.string() + ": Is a directory");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"occupied"});
}

TEST(atomic_file, staged_content_appears_only_on_commit) {
  TempDir root;
  const auto target = root.path() / "state.json";
  write_text(target, "old");

  { const StagedFile dropped(target, "abandoned"); }
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});

  StagedFile staged(target, "new");
  EXPECT_EQ(read_text(target), "old");
  staged.commit();
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});
  EXPECT_THROW_MSG(staged.commit(), std::logic_error,
                   "staged file for " + target.string() + " has no content to commit");
}

TEST(atomic_file, removes_only_temp_files_abandoned_by_writers_of_the_target) {
  TempDir root;
  const auto target = root.path() / "state.json";
  for (const char* name :
       {"state.json", ".state.json.a1B2c3", ".state.json.zzzzzz", ".state.json.abc",
        ".state.json.abcdefg", ".other.json.a1B2c3", "state.json.a1B2c3"}) {
    write_text(root.path() / name, "x");
  }
  std::filesystem::create_directory(root.path() / ".state.json.dir123");

  remove_abandoned_temp_files(target);

  EXPECT_EQ(
      sorted_names(root.path()),
      (std::vector<std::string>{".other.json.a1B2c3", ".state.json.abc", ".state.json.abcdefg",
                                ".state.json.dir123", "state.json", "state.json.a1B2c3"}));
}

}  // namespace
}  // namespace kez
