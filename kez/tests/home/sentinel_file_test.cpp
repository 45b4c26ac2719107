#include "home/sentinel_file.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::TempDir;
using kez::testing::write_text;

const SentinelReading kUnusable{SentinelStatus::Unusable, ""};

TEST(sentinel, classifies_file_content) {
  struct Case {
    std::string content;
    SentinelReading expected;
  };
  const Case cases[] = {
      {R"({"version":"1.10.9"})", {SentinelStatus::Recorded, "1.10.9"}},
      {"{ \"version\" : \"2.0.0-rc.1+b\", \"extra\": [1] }\n",
       {SentinelStatus::Recorded, "2.0.0-rc.1+b"}},
      {"", kUnusable},
      {"garbage", kUnusable},
      {R"({"version":"1.10.9")", kUnusable},
      {R"(["1.10.9"])", kUnusable},
      {R"("1.10.9")", kUnusable},
      {"{}", kUnusable},
      {R"({"version":null})", kUnusable},
      {R"({"version":1})", kUnusable},
      {R"({"version":"v1.10.9"})", kUnusable},
      {R"json({"version":"$(echo pwned)"})json", kUnusable},
      {std::string(100000, '[') + std::string(100000, ']'), kUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    EXPECT_EQ(classify_sentinel(c.content), c.expected);
  }
}

TEST(sentinel, reads_missing_unusable_and_recorded_files) {
  TempDir home;
  EXPECT_EQ(read_sentinel(home.path()), SentinelReading{});

  write_text(home.path() / "last-seen-version.json", R"json({"version":"$(echo pwned)"})json");
  EXPECT_EQ(read_sentinel(home.path()), kUnusable);

  write_text(home.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  EXPECT_EQ(read_sentinel(home.path()), (SentinelReading{SentinelStatus::Recorded, "1.10.9"}));

  TempDir other;
  std::filesystem::create_directory(other.path() / "last-seen-version.json");
  EXPECT_EQ(read_sentinel(other.path()), kUnusable);
}

TEST(sentinel, writes_exact_compact_json_without_newline) {
  TempDir root;
  const auto home = root.path() / "nested" / "home";

  write_sentinel(home, "1.10.10");
  write_sentinel(home, "1.10.9");

  const std::string written = read_text(home / "last-seen-version.json");
  EXPECT_EQ(written, R"({"version":"1.10.9"})");
  EXPECT_EQ(written.size(), 20u);
}

TEST(sentinel, escapes_the_version_as_json_requires) {
  EXPECT_EQ(sentinel_json("a\"b\\c\n"), R"({"version":"a\"b\\c\n"})");
}

}  // namespace
}  // namespace kez
