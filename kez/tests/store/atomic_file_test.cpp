/*
 * Checks how a file is replaced through a temp file in the same folder, and how leftover temp
 * files are removed. write_file_atomically does the replacement in one call, while StagedFile
 * splits it into staging and commit, so a caller can still drop the content. Most tests list the
 * folder afterwards, because a temp file left behind is as much a failure as wrong content. One
 * test passes its own ReplaceSteps to record the order of write, flush and rename.
 */
#include "store/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::sorted_names;
using kez::testing::TempDir;
using kez::testing::write_text;

// Temp names are this prefix plus a generated ending. The cleanup test shows which endings count:
// six letters or digits.
constexpr std::string_view kPrefix = ".state.json.kez-tmp-";

TEST(atomic_file, replaces_content_without_debris) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  const auto target = root.path() / "state.json";

  // The first text is longer than the second, so overwriting in place without truncating would
  // leave its tail behind "second".
  write_file_atomically(dir, "state.json", kPrefix, "first, and longer");
  write_file_atomically(dir, "state.json", kPrefix, "second");

  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});
#ifndef _WIN32  // Windows files have no permission bits: they take the folder's access
  // The mode is exactly 0644, so a temp file created with tighter permissions must not pass them
  // on to the target.
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#endif
}

TEST(atomic_file, throws_and_cleans_up_when_the_target_cannot_be_replaced) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  const auto target = root.path() / "occupied";
  // A folder at the target makes the final rename fail, after the temp file has been written.
  std::filesystem::create_directories(target / "child");

  // Each system's own word for a rename onto a folder.
#ifdef _WIN32
  const std::string refusal = "Access denied";
#else
  const std::string refusal = "Is a directory";
#endif
  EXPECT_THROW_MSG(write_file_atomically(dir, "occupied", kPrefix, "x"), std::system_error,
                   "cannot replace " + target.string() + ": " + refusal);
  // The temp file must be gone although the call threw.
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"occupied"});
}

TEST(atomic_file, replaces_a_symlink_at_the_target_instead_of_writing_through_it) {
  SKIP_WITHOUT_SYMLINKS();
  TempDir root;
  TempDir elsewhere;
  write_text(elsewhere.path() / "victim", "untouched");
  EXPECT_TRUE(kez::testing::plant_symlink(elsewhere.path() / "victim", root.path() / "state.json"));

  write_file_atomically(DirFd::open_path(root.path(), false), "state.json", kPrefix, "new");

  EXPECT_EQ(read_text(elsewhere.path() / "victim"), "untouched");
  // symlink_status looks at the entry itself. status would follow a link that was still there and
  // report a regular file too.
  EXPECT_EQ(std::filesystem::symlink_status(root.path() / "state.json").type(),
            std::filesystem::file_type::regular);
  EXPECT_EQ(read_text(root.path() / "state.json"), "new");
}

// Passes every step on to the system and notes it, with what the folder
// holds at that moment: a crash can stop the replace after any step, and
// what it then leaves depends on their order.
ReplaceSteps recording_steps(const std::filesystem::path& root, std::vector<std::string>& calls) {
  // A default ReplaceSteps performs the real steps. Each lambda holds a copy, since this local is
  // gone by the time they run, but refers to calls, which must outlive the returned steps.
  const ReplaceSteps native;
  return {
      .write =
          [&calls, native](const NativeHandle& file, std::string_view content,
                           const std::filesystem::path& path) {
            native.write(file, content, path);
            calls.push_back("write " + path.filename().string());
          },
      .flush_file =
          [&calls, native](const NativeHandle& file, const std::filesystem::path& path) {
            // Reads the file back before flushing, so the note proves that the content was already
            // written when the flush was asked for.
            calls.push_back("flush " + path.filename().string() + " holding \"" + read_text(path) +
                            "\"");
            native.flush_file(file, path);
          },
      .rename =
          [&calls, native](const DirFd& dir, std::string_view from, std::string_view to) {
            calls.push_back("rename " + std::string(from) + " to " + std::string(to));
            native.rename(dir, from, to);
          },
      .flush_folder =
          [&calls, native, root](const DirFd& dir) {
            // Reading the target here shows whether the rename has already taken effect.
            calls.push_back("flush the folder, state.json holding \"" +
                            read_text(root / "state.json") + "\"");
            native.flush_folder(dir);
          },
  };
}

// The temp file is on storage before the rename can make it the target, and
// the folder is flushed only after the rename; otherwise a power cut could
// leave an empty target, or the old one after kez reported the new.
TEST(atomic_file, flushes_the_temp_file_before_the_rename_and_the_folder_after_it) {
  TempDir root;
  write_text(root.path() / "state.json", "old");
  std::vector<std::string> calls;

  write_file_atomically(DirFd::open_path(root.path(), false), "state.json", kPrefix, "new",
                        recording_steps(root.path(), calls));

  // Stops before calls[0] is read from a list that may be empty.
  ASSERT_EQ(calls.size(), 4U);
  // The ending of the temp name is not known in advance, so the name is taken from the first note:
  // "write .state.json.kez-tmp-a1B2c3" would give ".state.json.kez-tmp-a1B2c3". The prefix check
  // then rules out a direct write to state.json.
  const std::string temp = calls[0].substr(std::string_view("write ").size());
  ASSERT_TRUE(temp.starts_with(kPrefix)) << temp;
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "write " + temp,
                       "flush " + temp + " holding \"new\"",
                       "rename " + temp + " to state.json",
                       "flush the folder, state.json holding \"new\"",
                   }));
}

TEST(atomic_file, staged_content_appears_only_on_commit) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  const auto target = root.path() / "state.json";
  write_text(target, "old");

  { const StagedFile dropped(dir, "state.json", std::string(kPrefix), "abandoned"); }
  // The scope above ended without a commit, so the target keeps its content and the destructor has
  // removed the temp file.
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});

  StagedFile staged(dir, "state.json", std::string(kPrefix), "new");
  EXPECT_EQ(read_text(target), "old");
  staged.commit();
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(sorted_names(root.path()), std::vector<std::string>{"state.json"});
  // A commit uses up the staged content, so a second one is a logic error and not a silent repeat.
  EXPECT_THROW_MSG(staged.commit(), std::logic_error,
                   "staged file for " + target.string() + " has no content to commit");
}

TEST(atomic_file, removes_only_temp_files_abandoned_by_writers_of_the_target) {
  SKIP_WITHOUT_SYMLINKS();
  TempDir root;
  TempDir elsewhere;
  write_text(elsewhere.path() / "victim", "untouched");
  // Only the endings a1B2c3 and zzzzzz after the full prefix qualify for removal. "abc" is too
  // short, "abcdefg" has seven characters, "ab.c-d" has six but not just letters and digits, and
  // the remaining names lack the prefix.
  for (const char* name :
       {"state.json", ".state.json.kez-tmp-a1B2c3", ".state.json.kez-tmp-zzzzzz",
        ".state.json.kez-tmp-abc", ".state.json.kez-tmp-abcdefg", ".state.json.kez-tmp-ab.c-d",
        ".state.json.a1B2c3", ".other.json.kez-tmp-a1B2c3", "state.json.backup",
        "state.json.kez-tmp-a1B2c3"}) {
    write_text(root.path() / name, "x");
  }
  // The endings dir123, link12 and fifo12 are valid, so these entries survive by their type alone:
  // just regular files are removed.
  std::filesystem::create_directory(root.path() / ".state.json.kez-tmp-dir123");
  EXPECT_TRUE(kez::testing::plant_symlink(elsewhere.path() / "victim",
                                          root.path() / ".state.json.kez-tmp-link12"));
  const bool has_fifo = kez::testing::make_fifo(root.path() / ".state.json.kez-tmp-fifo12");
  EXPECT_EQ(has_fifo, kez::testing::kFoldersHoldFifos);

  remove_abandoned_temp_files(DirFd::open_path(root.path(), false), kPrefix);

  // Listed in sorted order, because it is compared element by element with sorted_names.
  std::vector<std::string> kept{
      ".other.json.kez-tmp-a1B2c3", ".state.json.a1B2c3",          ".state.json.kez-tmp-ab.c-d",
      ".state.json.kez-tmp-abc",    ".state.json.kez-tmp-abcdefg", ".state.json.kez-tmp-dir123",
      ".state.json.kez-tmp-fifo12", ".state.json.kez-tmp-link12",  "state.json",
      "state.json.backup",          "state.json.kez-tmp-a1B2c3"};
  // Where no FIFO could be made, none can be expected to remain.
  if (!has_fifo) {
    std::erase(kept, ".state.json.kez-tmp-fifo12");
  }
  EXPECT_EQ(sorted_names(root.path()), kept);
  EXPECT_EQ(read_text(elsewhere.path() / "victim"), "untouched");
}

}  // namespace
}  // namespace kez
