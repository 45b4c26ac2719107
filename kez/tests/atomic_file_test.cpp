/*
 * Exercises write_file_atomically in a temporary directory, checking both the target and its
 * neighbours, so that a leftover working file fails the test on success as well as on error.
 */
#include "atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::TempDir;

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before being compared with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(atomic_file, creates_missing_parents_and_replaces_content_without_debris) {
  TempDir root;
  const auto target = root.path() / "a" / "b" / "state.json";

  // The first text is longer than the second, so overwriting in place without truncating would
  // leave a visible tail.
  write_file_atomically(target, "first, and longer");
  write_file_atomically(target, "second");

  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(atomic_file, throws_and_cleans_up_when_the_target_cannot_be_replaced) {
  TempDir root;
  const auto target = root.path() / "occupied";
  // A directory that has an entry of its own cannot be replaced by a file, which forces the
  // failure.
  std::filesystem::create_directories(target / "child");

  EXPECT_THROW(write_file_atomically(target, "x"), std::system_error);
  EXPECT_EQ(entries(root.path()), std::vector<std::string>{"occupied"});
}

}  // namespace
}  // namespace kez
