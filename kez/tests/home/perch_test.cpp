/*
 * Builds perch folders in a temporary home and checks how the listing reads them and how one is
 * picked for a session. Each test shapes the folder on disk first; find then runs list_perches
 * over it and passes the snapshots to choose_perch, which matches the session and ranks what is
 * left. The ranking the tests pin down is ready before not ready, then running before gone, then
 * first by name. Other tests compare whole snapshots or check that symlinks are refused.
 * googletest builds a new fixture for each test, so no folder carries over between tests.
 */
#include "home/perch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/idle_decision.hpp"
#include "printers.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

// Pid 812 is a fixed number that may or may not belong to a running process, so a test using this
// record must hold either way.
std::string info_json(std::string_view session_id, std::string_view mode) {
  return nlohmann::json{{"kez_id", "test-kez"}, {"started", "2026-05-17 00:00:00 PDT"},
                        {"pid", 812},           {"parent_pid", 812},
                        {"mode", mode},         {"session_id", session_id},
                        {"state", "listener"},  {"project_history", nlohmann::json::array()}}
      .dump();
}

class PerchTest : public ::testing::Test {
 protected:
  // Writes info exactly as given, so malformed records can be planted. The ready marker is always
  // added; a test that needs a perch without one removes it afterwards or builds the folder by
  // hand.
  void add_perch(std::string_view id, std::string_view info) {
    const auto dir = kezery() / id;
    std::filesystem::create_directories(dir);
    write_text(dir / "ready", "");
    write_text(dir / "info.json", info);
  }
  std::filesystem::path kezery() const { return home_.path() / "kezery"; }
  // The perch a notice for session goes to, as hook-idle finds it: the
  // listing, ranked.
  std::optional<std::string> find(std::string_view session) const {
    return choose_perch(list_perches(DirFd::open_path(kezery(), true)), std::string(session));
  }

  TempDir home_;
};

// The wrong perch sorts first, and both are ready with the same pid, so the session has to decide.
TEST_F(PerchTest, finds_the_perch_serving_the_session) {
  add_perch("a-kez", info_json("other-session", "listen"));
  add_perch("test-kez", info_json("test-session", "live"));

  const auto perch = find("test-session");

  EXPECT_EQ(perch, "test-kez");
}

TEST_F(PerchTest, answers_nothing_without_a_matching_session) {
  add_perch("test-kez", info_json("test-session", "listen"));
  add_perch("blank-kez", info_json("", "listen"));

  EXPECT_FALSE(find("another-session").has_value());
  EXPECT_FALSE(find("").has_value());
  // A home with no kezery folder gives an empty optional, not an exception; a symlink in its place
  // does throw, as a later test shows.
  EXPECT_FALSE(open_kezery(DirFd::open_path(home_.path() / "empty-home", true)).has_value());
}

TEST_F(PerchTest, prefers_the_first_by_name_and_skips_unusable_entries) {
  SKIP_WITHOUT_SYMLINKS();
  // Balanced brackets, so this is valid JSON, nested 4096 deep in just 8192 bytes: the depth is
  // what is tried here, not the size.
  const std::string deep = std::string(4096, '[') + std::string(4096, ']');
  add_perch("a-garbage", "not json");
  add_perch("b-array", R"(["test-session"])");
  add_perch("c-number-id", R"({"session_id":7})");
  add_perch("d-deep", deep);
  // Well-formed, ready and naming the session, this would beat y-first by name. The padding takes
  // it past 1 MiB, and that size is what rules it out.
  add_perch("e-huge", R"({"session_id":"test-session","pad":")" +
                          std::string(std::size_t{1024} * 1024, 'x') + R"("})");
  std::filesystem::create_directories(kezery() / "f-no-info");
  write_text(kezery() / "g-plain-file", info_json("test-session", "listen"));
  add_perch("z-second", info_json("test-session", "listen"));
  // Without a pid it counts as running, so it wins whether or not z-second's pid 812 exists. It is
  // added after z-second, so the order of creation cannot explain the result.
  add_perch("y-first", R"({"session_id":"test-session"})");

  // The folder is real here and just its info.json is a link, to a record that would be usable if
  // followed.
  std::filesystem::create_directories(kezery() / "h-info-link");
  EXPECT_TRUE(kez::testing::plant_symlink(kezery() / "z-second" / "info.json",
                                          kezery() / "h-info-link" / "info.json"));
  // A plain blocking open of a FIFO for reading waits for a writer, so a listing that did that
  // would hang here instead of failing.
  std::filesystem::create_directories(kezery() / "i-info-fifo");
  // Windows has no FIFOs in folders: there the folder holds no info.json.
  EXPECT_EQ(kez::testing::make_fifo(kezery() / "i-info-fifo" / "info.json"),
            kez::testing::kFoldersHoldFifos);

  const auto perch = find("test-session");

  EXPECT_EQ(perch, "y-first");
}

// Perches a session left behind must not take the notice from the one its
// listener reads now.
TEST_F(PerchTest, prefers_the_perch_a_live_listener_reads) {
  struct PerchSpec {
    std::string name;
    bool ready;
    std::optional<std::int64_t> pid;  // nullopt: no pid member
  };
  struct Case {
    std::string name;
    std::vector<PerchSpec> perches;
    std::string chosen;
  };
  // The test's own process is certain to be running for as long as the cases are.
  const std::int64_t alive = kez::testing::own_process_id();
  const std::int64_t gone = kez::testing::ended_process_id();
  // Readiness outranks a running process: in "ready but gone beats not ready", a runs but has no
  // marker, b has the marker but has ended, and b wins. Pids 0 and -1 address groups of processes
  // in POSIX kill, so they are treated like a missing pid: b and c both beat the ended a, and b
  // then wins by name.
  const Case cases[] = {
      {"one perch, not ready", {{"a", false, gone}}, "a"},
      {"ready beats not ready", {{"a", false, alive}, {"b", true, alive}}, "b"},
      {"running beats gone", {{"a", true, gone}, {"b", true, alive}}, "b"},
      {"ready but gone beats not ready", {{"a", false, alive}, {"b", true, gone}}, "b"},
      {"a pid that cannot be checked counts as running",
       {{"a", true, gone}, {"b", true, std::nullopt}},
       "b"},
      {"process groups are never checked",
       {{"a", true, gone}, {"b", true, 0}, {"c", true, -1}},
       "b"},
      {"another user's process is running",
       {{"a", true, gone}, {"b", true, kez::testing::other_users_process_id()}},
       "b"},
      {"ties go to the first name",
       {{"c", true, alive}, {"b", true, alive}, {"d", true, gone}},
       "b"},
  };
  for (const Case& c : cases) {
    // A 0 from the helper means there is no such process. Running the case with it would merely
    // repeat the process-group case.
    if (c.name == "another user's process is running" &&
        kez::testing::other_users_process_id() == 0) {
      continue;  // wine runs no process of another user
    }
    SCOPED_TRACE(c.name);
    // The cases share one home and reuse the names a to d, so a perch left from the previous case
    // would compete in this one.
    std::filesystem::remove_all(kezery());
    for (const PerchSpec& p : c.perches) {
      nlohmann::json info{{"session_id", "test-session"}, {"mode", "live"}};
      // With no pid the member is left out altogether, not written as null.
      if (p.pid) {
        info["pid"] = *p.pid;
      }
      add_perch(p.name, info.dump());
      if (!p.ready) {
        std::filesystem::remove(kezery() / p.name / "ready");
      }
    }
    // Sorts before every perch in the cases and is ready, so it would win some of them if the
    // session were not matched before ranking.
    add_perch("0-other", info_json("other-session", "live"));

    const auto perch = find("test-session");

    EXPECT_EQ(perch, c.chosen);
  }
}

// The linked folder holds a matching record and is the sole entry, so following the link would
// show up as a result.
TEST_F(PerchTest, ignores_perches_reached_through_symlinks) {
  SKIP_WITHOUT_SYMLINKS();
  TempDir elsewhere;
  write_text(elsewhere.path() / "info.json", info_json("test-session", "live"));
  std::filesystem::create_directories(kezery());
  EXPECT_TRUE(kez::testing::plant_symlink(elsewhere.path(), kezery() / "linked-kez", true));

  EXPECT_FALSE(find("test-session").has_value());
}

TEST_F(PerchTest, refuses_a_kezery_or_psyche_dir_that_is_a_symlink) {
  SKIP_WITHOUT_SYMLINKS();
  TempDir elsewhere;
  add_perch("test-kez", info_json("test-session", "live"));
  EXPECT_TRUE(kez::testing::plant_symlink(elsewhere.path(), kezery() / "test-kez-psyche", true));
  // Both refusals go through this one handle. The psyche check has to come first, while kezery is
  // still a real folder that open_kezery can return.
  const DirFd home = DirFd::open_path(home_.path(), false);
  EXPECT_THROW_MSG(open_psyche_dir(*open_kezery(home), "test-kez"), std::system_error,
                   (kezery() / "test-kez-psyche").string() +
                       " is a symlink; kez does not follow it: Too many levels of symbolic links");

  // The link leads to the same intact folder that was accepted a moment ago, so being a link is
  // the one reason left to refuse it.
  std::filesystem::rename(kezery(), home_.path() / "real-kezery");
  EXPECT_TRUE(kez::testing::plant_symlink(home_.path() / "real-kezery", kezery(), true));
  EXPECT_THROW_MSG(open_kezery(home), std::system_error,
                   kezery().string() +
                       " is a symlink; kez does not follow it: Too many levels of symbolic links");
}

// A member of the wrong type or range is dropped alone and the record stays usable, as in b, where
// both session_id and pid are lost. Text that is not JSON makes the record unusable, yet the perch
// is still listed. The pid 1.5 must not be cut to 1, and 18446744073709551615 is 2^64 - 1, which
// would turn into -1 if forced into a signed 64-bit number.
TEST_F(PerchTest, lists_every_perch_with_what_its_files_say) {
  add_perch("a", R"({"session_id":"s1","mode":"live","pid":999999999})");
  add_perch("b", R"({"session_id":7,"pid":-3})");
  add_perch("c", "not json");
  std::filesystem::create_directories(kezery() / "d");
  write_text(kezery() / "d" / "info.json", R"({"pid":0,"mode":"listen"})");
  add_perch("e", R"({"pid":1.5})");
  add_perch("f", R"({"pid":"12"})");
  add_perch("g", R"({"pid":18446744073709551615})");
  write_text(kezery() / "not-a-dir", "");

  // pid_alive is false for perches without a pid too, although the ranking counts those as
  // running. Code that ranks must therefore look at pid before trusting pid_alive.
  const auto listing = [&](const std::string& id, bool info_usable,
                           std::optional<std::string> session, std::optional<std::string> mode,
                           std::optional<std::int64_t> pid, bool ready) {
    return PerchSnapshot{.id = id,
                         .info_usable = info_usable,
                         .session_id = std::move(session),
                         .mode = std::move(mode),
                         .pid = pid,
                         .pid_alive = false,
                         .ready = ready,
                         .spool = SpoolPresence::Missing,
                         .pid_start = std::nullopt};
  };
  EXPECT_EQ(list_perches(DirFd::open_path(kezery(), false)),
            (std::vector<PerchSnapshot>{
                listing("a", true, "s1", "live", 999999999, true),
                listing("b", true, std::nullopt, std::nullopt, std::nullopt, true),
                listing("c", false, std::nullopt, std::nullopt, std::nullopt, true),
                listing("d", true, std::nullopt, "listen", std::nullopt, false),
                listing("e", true, std::nullopt, std::nullopt, std::nullopt, true),
                listing("f", true, std::nullopt, std::nullopt, std::nullopt, true),
                listing("g", true, std::nullopt, std::nullopt, std::nullopt, true),
            }));
}

// The fixture does not create the folder; opening it with true does.
TEST_F(PerchTest, lists_nothing_in_an_empty_kezery) {
  EXPECT_EQ(list_perches(DirFd::open_path(kezery(), true)), std::vector<PerchSnapshot>{});
}

}  // namespace

}  // namespace kez
