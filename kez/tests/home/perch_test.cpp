#include "home/perch.hpp"

#include <gtest/gtest.h>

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

TEST_F(PerchTest, ignores_perches_reached_through_symlinks) {
  TempDir elsewhere;
  write_text(elsewhere.path() / "info.json", info_json("test-session", "live"));
  std::filesystem::create_directories(kezery());
  std::filesystem::create_directory_symlink(elsewhere.path(), kezery() / "linked-kez");

  EXPECT_EQ(find_perch_for_session(kezery(), "test-session"), std::nullopt);
}

TEST_F(PerchTest, lists_every_perch_with_what_its_files_say) {
  add_perch("a", R"({"session_id":"s1","mode":"live","pid":4242})");
  add_perch("b", R"({"session_id":7,"pid":-3})");
  add_perch("c", "not json");
  std::filesystem::create_directories(kezery() / "d");
  write_text(kezery() / "d" / "info.json", R"({"pid":0,"mode":"listen"})");
  add_perch("e", R"({"pid":1.5})");
  add_perch("f", R"({"pid":"12"})");
  add_perch("g", R"({"pid":18446744073709551615})");
  write_text(kezery() / "not-a-dir", "");

  const auto listing = [&](std::string id, bool info_usable, std::optional<std::string> session,
                           std::optional<std::string> mode, std::optional<std::int64_t> pid,
                           bool ready) {
    return PerchListing{.id = id,
                        .dir = kezery() / id,
                        .info_usable = info_usable,
                        .session_id = std::move(session),
                        .mode = std::move(mode),
                        .pid = pid,
                        .ready = ready};
  };
  EXPECT_EQ(list_perches(kezery()),
            (std::vector<PerchListing>{
                listing("a", true, "s1", "live", 4242, true),
                listing("b", true, std::nullopt, std::nullopt, std::nullopt, true),
                listing("c", false, std::nullopt, std::nullopt, std::nullopt, true),
                listing("d", true, std::nullopt, "listen", std::nullopt, false),
                listing("e", true, std::nullopt, std::nullopt, std::nullopt, true),
                listing("f", true, std::nullopt, std::nullopt, std::nullopt, true),
                listing("g", true, std::nullopt, std::nullopt, std::nullopt, true),
            }));
}

TEST_F(PerchTest, lists_nothing_without_a_kezery) {
  EXPECT_EQ(list_perches(kezery()), std::vector<PerchListing>{});
}

}  // namespace

}  // namespace kez
