#include "home/perch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

std::string info_json(std::string_view session_id, std::string_view mode) {
  return nlohmann::json{{"kez_id", "test-kez"}, {"started", "2026-05-17 00:00:00 PDT"},
                        {"pid", 812},           {"parent_pid", 812},
                        {"mode", mode},         {"session_id", session_id},
                        {"state", "listener"},  {"project_history", nlohmann::json::array()}}
      .dump();
}

class PerchTest : public ::testing::Test {
 protected:
  void add_perch(std::string_view id, std::string_view info) {
    const auto dir = kezery() / id;
    std::filesystem::create_directories(dir);
    write_text(dir / "ready", "");
    write_text(dir / "info.json", info);
  }
  std::filesystem::path kezery() const { return home_.path() / "kezery"; }

  TempDir home_;
};

TEST_F(PerchTest, finds_the_perch_serving_the_session) {
  add_perch("a-kez", info_json("other-session", "listen"));
  add_perch("test-kez", info_json("test-session", "live"));

  const auto perch = find_perch_for_session(kezery(), "test-session");

  ASSERT_TRUE(perch.has_value());
  EXPECT_EQ(*perch, (Perch{.id = "test-kez", .dir = kezery() / "test-kez", .mode = "live"}));
  EXPECT_EQ(psyche_dir(kezery(), *perch), kezery() / "test-kez-psyche");
}

TEST_F(PerchTest, answers_nothing_without_a_matching_session) {
  add_perch("test-kez", info_json("test-session", "listen"));
  add_perch("blank-kez", info_json("", "listen"));

  EXPECT_EQ(find_perch_for_session(kezery(), "another-session"), std::nullopt);
  EXPECT_EQ(find_perch_for_session(kezery(), ""), std::nullopt);
  EXPECT_EQ(find_perch_for_session(home_.path() / "no-such-dir", "test-session"), std::nullopt);
}

TEST_F(PerchTest, prefers_the_first_by_name_and_skips_unusable_entries) {
  const std::string deep = std::string(4096, '[') + std::string(4096, ']');
  add_perch("a-garbage", "not json");
  add_perch("b-array", R"(["test-session"])");
  add_perch("c-number-id", R"({"session_id":7})");
  add_perch("d-deep", deep);
  add_perch("e-huge",
            R"({"session_id":"test-session","pad":")" + std::string(1024 * 1024, 'x') + R"("})");
  std::filesystem::create_directories(kezery() / "f-no-info");
  write_text(kezery() / "g-plain-file", info_json("test-session", "listen"));
  add_perch("z-second", info_json("test-session", "listen"));
  add_perch("y-first", R"({"session_id":"test-session"})");

  const auto perch = find_perch_for_session(kezery(), "test-session");

  ASSERT_TRUE(perch.has_value());
  EXPECT_EQ(perch->id, "y-first");
  EXPECT_EQ(perch->mode, "");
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
  const std::int64_t alive = ::getpid();
  const std::int64_t gone = [] {
    // A child that has been reaped names no process.
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return static_cast<std::int64_t>(child);
  }();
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
      {"another user's process is running", {{"a", true, gone}, {"b", true, 1}}, "b"},
      {"ties go to the first name",
       {{"c", true, alive}, {"b", true, alive}, {"d", true, gone}},
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kezery());
    for (const PerchSpec& p : c.perches) {
      nlohmann::json info{{"session_id", "test-session"}, {"mode", "live"}};
      if (p.pid) {
        info["pid"] = *p.pid;
      }
      add_perch(p.name, info.dump());
      if (!p.ready) {
        std::filesystem::remove(kezery() / p.name / "ready");
      }
    }
    add_perch("0-other", info_json("other-session", "live"));

    const auto perch = find_perch_for_session(kezery(), "test-session");

    ASSERT_TRUE(perch.has_value());
    EXPECT_EQ(perch->id, c.chosen);
  }
}

TEST_F(PerchTest, ignores_perches_reached_through_symlinks) {
  TempDir elsewhere;
  write_text(elsewhere.path() / "info.json", info_json("test-session", "live"));
  std::filesystem::create_directories(kezery());
  std::filesystem::create_directory_symlink(elsewhere.path(), kezery() / "linked-kez");

  EXPECT_EQ(find_perch_for_session(kezery(), "test-session"), std::nullopt);
}

}  // namespace

}  // namespace kez
