/*
 * Checks the folders under kezery/ that stand for sessions: how a session id becomes a folder
 * name, how a perch is registered and updated, and when it may be removed. The name alone does not
 * prove ownership: info.json inside must also name the session before a folder is changed or
 * deleted. The tests build perches on disk through Kezery, call the registry and compare what is
 * left in the folder.
 */
#include "home/perch_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "home/spool.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::sorted_names;
using kez::testing::TempDir;
using kez::testing::write_text;

// A pid that named a process a moment ago and names none now.
std::int64_t ended_pid() {
  return kez::testing::ended_process_id();
}

// A kezery/ folder inside a temporary root. root is declared before dir because the constructor
// opens dir beneath it, and so dir is closed before root is removed.
struct Kezery {
  Kezery() : dir(DirFd::open_path(root.path() / "kezery", true)) {}

  std::filesystem::path path(std::string_view name) const {
    return root.path() / "kezery" / std::string(name);
  }
  // Makes a perch that counts as ready. A test that needs one without the ready file removes it
  // afterwards.
  void add(std::string_view name, std::string_view info) const {
    write_text(path(name) / "info.json", info);
    write_text(path(name) / "ready", "");
  }

  TempDir root;
  DirFd dir;
};

// An id made of plain lower-case characters is kept; any other is written as "x" and the hex of
// its bytes. "../x" is 2e 2e 2f 78 and becomes x2e2e2f78. "x2e" looks harmless but would collide
// with the form of ".", so it is spelt in hex too, as x783265. Empty and overlong ids have no
// name.
TEST(perch_registry, names_a_perch_after_its_session) {
  struct Case {
    std::string session;
    std::optional<std::string> name;
  };
  const std::string longest(kMaxSessionIdBytes, 'a');
  for (const Case& c : std::vector<Case>{
           {"5f2c8e0a-1b7d-4c3e-9a6f-0d4b2e8c7a11", "session-5f2c8e0a-1b7d-4c3e-9a6f-0d4b2e8c7a11"},
           {"a_b.c", "session-a_b.c"},
           {longest, "session-" + longest},
           // Anything that could walk out of kezery/ or hide is spelt in hex.
           {"../x", "session-x2e2e2f78"},
           {".hidden", "session-x2e68696464656e"},
           {"a b", "session-x612062"},
           // No two ids share a folder: not through the hex form, not where
           // case is lost (macOS, Windows), not where a trailing '.' is
           // dropped (Windows).
           {".", "session-x2e"},
           {"x2e", "session-x783265"},
           {"x", "session-x78"},
           {"ABC", "session-x414243"},
           {"abc", "session-abc"},
           {"a.", "session-x612e"},
           {"a", "session-a"},
           {"", std::nullopt},
           {longest + "a", std::nullopt},
       }) {
    EXPECT_EQ(session_perch_name(c.session), c.name) << c.session;
  }
}

TEST(perch_registry, no_two_ids_share_a_folder) {
  // Every id of up to three characters from an alphabet that holds each
  // kind of trap: hex digits, 'x', '.', case, a byte spelt in hex.
  const std::string alphabet = "x2eE.a-";
  std::vector<std::string> ids = {""};
  for (int length = 0; length < 3; ++length) {
    // The size is fixed before the loop because ids grows inside it. Each round extends all the
    // ids so far, so the list goes from 1 to 8, 64 and 512 entries.
    const std::size_t shorter = ids.size();
    for (std::size_t i = 0; i < shorter; ++i) {
      for (const char c : alphabet) {
        ids.push_back(ids[i] + c);
      }
    }
  }
  // Shorter ids are extended again in later rounds, so the 512 entries hold repeats of 400
  // distinct ids (1 + 7 + 49 + 343). A repeat would look like two ids sharing a folder below.
  std::ranges::sort(ids);
  const auto [first_repeat, end] = std::ranges::unique(ids);
  ids.erase(first_repeat, end);
  std::map<std::string, std::string> owner;
  for (const std::string& id : ids) {
    const std::optional<std::string> name = session_perch_name(id);
    if (!name) {
      // The empty id has no folder name, so it cannot collide.
      continue;
    }
    // As a folder name where case and a trailing '.' are lost.
    std::string folded = *name;
    std::ranges::transform(folded, folded.begin(), [](char c) { return std::tolower(c); });
    EXPECT_FALSE(folded.ends_with('.')) << id;
    // emplace leaves an existing entry alone and returns it, so on a collision the message can
    // name both ids.
    const auto [at, inserted] = owner.emplace(folded, id);
    EXPECT_TRUE(inserted) << "\"" << id << "\" and \"" << at->second << "\" share " << *name;
  }
}

// The folder bears the right name for s-1 but its info.json names another session. Registration
// must throw and removal must return false, and the files are read back to show that neither call
// touched them. A folder without info.json, by contrast, may be taken over.
TEST(perch_registry, leaves_a_folder_describing_another_session_alone) {
  const Kezery k;
  k.add("session-s-1", R"({"session_id":"other","mode":"listen","pid":1})");
  write_text(k.path("session-s-1") / "spool.db", "other's notices");
  EXPECT_THROW(register_session_perch(k.dir, "s-1", 4242), std::runtime_error);
  EXPECT_EQ(read_text(k.path("session-s-1") / "info.json"),
            R"({"session_id":"other","mode":"listen","pid":1})");
  EXPECT_FALSE(remove_session_perch(k.dir, "s-1"));
  EXPECT_EQ(read_text(k.path("session-s-1") / "spool.db"), "other's notices");
  // A folder a registration cut short (no info.json yet) is the session's.
  std::filesystem::create_directories(k.path("session-s-2"));
  EXPECT_EQ(register_session_perch(k.dir, "s-2", 4242), "session-s-2");
}

TEST(perch_registry, registers_info_then_ready_and_changes_only_a_new_pid) {
  const Kezery k;
  EXPECT_EQ(register_session_perch(k.dir, "s-1", 4242), "session-s-1");
  const std::filesystem::path perch = k.path("session-s-1");
  EXPECT_EQ(read_text(perch / "info.json"), R"({"session_id":"s-1","mode":"listen","pid":4242})");
  EXPECT_EQ(sorted_names(perch), (std::vector<std::string>{"info.json", "ready"}));

  // Again with the same pid: the very same file, not a rewritten one.
  const auto identity = [&] { return k.dir.open_dir("session-s-1")->entry("info.json")->identity; };
  const FileIdentity before = identity();
  register_session_perch(k.dir, "s-1", 4242);
  EXPECT_EQ(identity(), before);

  // A resumed session runs in a new host process.
  register_session_perch(k.dir, "s-1", 4343);
  EXPECT_EQ(read_text(perch / "info.json"), R"({"session_id":"s-1","mode":"listen","pid":4343})");
  // The exact listing also shows that no temporary file is left from the update.
  EXPECT_EQ(sorted_names(perch), (std::vector<std::string>{"info.json", "ready"}));
}

// The perch's place is taken by a link to a folder elsewhere. Registering must fail, and the empty
// folder shows that nothing was written through the link.
TEST(perch_registry, refuses_a_perch_reached_through_a_symlink) {
  SKIP_WITHOUT_SYMLINKS();
  const Kezery k;
  const TempDir elsewhere;
  EXPECT_TRUE(kez::testing::plant_symlink(elsewhere.path(), k.path("session-s-1"), true));
  EXPECT_THROW(register_session_perch(k.dir, "s-1", 4242), std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Removal needs proof that the process has ended. A perch with a running pid, without a pid, with
// unreadable info or with no info.json at all stays, and so does the one named as the exception
// although its process is gone. None of these counts as a problem.
TEST(perch_registry, removes_the_perches_of_ended_processes_only) {
  const Kezery k;
  const std::int64_t gone = ended_pid();
  const std::string live = std::to_string(kez::testing::own_process_id());
  k.add("ended", R"({"session_id":"a","mode":"listen","pid":)" + std::to_string(gone) + "}");
  write_text(k.path("ended") / "spool.db", "queued");
  k.add("ended-but-kept", R"({"session_id":"b","pid":)" + std::to_string(gone) + "}");
  k.add("live", R"({"session_id":"c","pid":)" + live + "}");
  k.add("no-pid", R"({"session_id":"d","mode":"live"})");
  k.add("no-info", "not json");
  std::filesystem::create_directories(k.path("live-psyche"));

  std::vector<std::string> problems;
  EXPECT_EQ(remove_ended_perches(k.dir, "ended-but-kept", problems),
            (std::vector<std::string>{"ended"}));
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(
      sorted_names(k.root.path() / "kezery"),
      (std::vector<std::string>{"ended-but-kept", "live", "live-psyche", "no-info", "no-pid"}));
}

// session-left is removed although its pid is running: under the session- prefix, a missing ready
// file is taken as the end. foreign-not-ready lacks the file as well but not under that prefix, so
// it stays.
TEST(perch_registry, a_session_perch_left_without_ready_has_ended) {
  const Kezery k;
  const std::string live = std::to_string(kez::testing::own_process_id());
  k.add("session-left", R"({"session_id":"a","pid":)" + live + "}");
  std::filesystem::remove(k.path("session-left") / "ready");
  k.add("session-up", R"({"session_id":"b","pid":)" + live + "}");
  k.add("foreign-not-ready", R"({"session_id":"c"})");
  std::filesystem::remove(k.path("foreign-not-ready") / "ready");

  std::vector<std::string> seen;
  std::vector<std::string> problems;
  // The callback is handed each perch about to be removed while its folder is still there, which
  // is the chance to save its messages; it must not be called for perches that stay.
  EXPECT_EQ(remove_ended_perches(
                k.dir, "", problems,
                [&](const DirFd& perch) { seen.push_back(perch.path().filename().string()); }),
            (std::vector<std::string>{"session-left"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"session-left"}));
}

// If the callback throws, the perch must not be removed, because its spool may hold the last copy
// of the messages. The error does not leave remove_ended_perches: it becomes an entry in problems
// that names the perch and the cause.
TEST(perch_registry, a_perch_whose_messages_cannot_be_saved_stays) {
  const Kezery k;
  k.add("ended", R"({"session_id":"a","pid":)" + std::to_string(ended_pid()) + "}");
  std::vector<std::string> problems;
  EXPECT_EQ(remove_ended_perches(
                k.dir, "", problems,
                [](const DirFd&) { throw std::runtime_error("the new spool is read-only"); }),
            std::vector<std::string>{});
  EXPECT_EQ(problems,
            std::vector<std::string>{"the ended perch ended stays: the new spool is read-only"});
  EXPECT_TRUE(std::filesystem::exists(k.path("ended") / "info.json"));
}

// Deleting a perch's folder must delete a link inside it as a link. The file behind it is checked
// before the branch, because it has to survive on each platform, whatever becomes of the perch.
TEST(perch_registry, removal_never_follows_a_symlink_inside_a_perch) {
  SKIP_WITHOUT_SYMLINKS();
  const Kezery k;
  const TempDir elsewhere;
  write_text(elsewhere.path() / "precious", "keep");
  k.add("ended", R"({"session_id":"a","pid":)" + std::to_string(ended_pid()) + "}");
  EXPECT_TRUE(kez::testing::plant_symlink(elsewhere.path(), k.path("ended") / "link", true));

  std::vector<std::string> problems;
  const std::vector<std::string> removed = remove_ended_perches(k.dir, "", problems);
  EXPECT_EQ(read_text(elsewhere.path() / "precious"), "keep");
  if (kez::testing::under_wine()) {
    // wine follows the Unix symlink in every call, so no call removes the
    // link alone: kez removes nothing through it, and the perch stays.
    EXPECT_EQ(removed, std::vector<std::string>{});
    EXPECT_EQ(problems.size(), 1U);
  } else {
    EXPECT_EQ(removed, (std::vector<std::string>{"ended"}));
  }
}

// Both sessions share a pid, so the pid cannot decide which perch goes. Removing s-1 a second time
// finds nothing and returns false; s-2's info.json has been rewritten for someone else, so its
// folder is no longer s-2's to remove and stays.
TEST(perch_registry, ends_only_the_perch_that_still_names_the_session) {
  const Kezery k;
  register_session_perch(k.dir, "s-1", 4242);
  register_session_perch(k.dir, "s-2", 4242);
  write_text(k.path("session-s-2") / "info.json", R"({"session_id":"someone else"})");

  EXPECT_TRUE(remove_session_perch(k.dir, "s-1"));
  EXPECT_FALSE(remove_session_perch(k.dir, "s-1"));
  EXPECT_FALSE(remove_session_perch(k.dir, "s-2"));
  EXPECT_EQ(sorted_names(k.root.path() / "kezery"), (std::vector<std::string>{"session-s-2"}));
}

}  // namespace
}  // namespace kez
