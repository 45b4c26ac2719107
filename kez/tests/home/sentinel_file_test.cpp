/*
 * Checks how the file recording the last seen version is read, judged and written.
 * classify_sentinel judges content alone, while read_sentinel and write_sentinel work on the file
 * inside an open home folder. A reading tells four situations apart: no file, a recorded version,
 * content that is no valid record, and something in the file's place that cannot be read. Just the
 * last carries a problem text.
 */
#include "home/sentinel_file.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::TempDir;
using kez::testing::write_text;

// Neither the rejected content nor a reason is passed on, so all malformed files give equal
// readings.
const SentinelReading kUnusable{SentinelStatus::Unusable, "", ""};

TEST(sentinel, classifies_file_content) {
  struct Case {
    std::string content;
    SentinelReading expected;
  };
  // Spacing and extra members are accepted; what counts is an object whose version is a string in
  // semver form. That is why "v1.10.9" and the shell text fail although both are valid JSON
  // strings.
  const Case cases[] = {
      {R"({"version":"1.10.9"})", {SentinelStatus::Recorded, "1.10.9", ""}},
      {"{ \"version\" : \"2.0.0-rc.1+b\", \"extra\": [1] }\n",
       {SentinelStatus::Recorded, "2.0.0-rc.1+b", ""}},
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
    // Cut short because the nested case is 200000 characters long and would swamp a failure
    // message.
    SCOPED_TRACE(c.content.substr(0, 40));
    EXPECT_EQ(classify_sentinel(c.content), c.expected);
  }
}

// The folder is opened once and the file changes beneath it, so each read has to look at the file
// anew. A default SentinelReading is the one for a missing file.
TEST(sentinel, reads_missing_malformed_and_recorded_files) {
  TempDir home;
  const DirFd dir = DirFd::open_path(home.path(), false);
  EXPECT_EQ(read_sentinel(dir), SentinelReading{});

  write_text(home.path() / "last-seen-version.json", R"json({"version":"$(echo pwned)"})json");
  EXPECT_EQ(read_sentinel(dir), kUnusable);

  write_text(home.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  EXPECT_EQ(read_sentinel(dir), (SentinelReading{SentinelStatus::Recorded, "1.10.9", ""}));
}

// Such a sentinel may well record the running version; only what can be read
// and is not a sentinel counts as a first install.
TEST(sentinel, tells_a_sentinel_that_cannot_be_read_from_a_missing_one) {
  SKIP_WITHOUT_SYMLINKS();
  struct Case {
    std::string name;
    void (*plant)(const std::filesystem::path& sentinel, const std::filesystem::path& elsewhere);
    std::string problem;  // {} stands for the sentinel's path
  };
  const Case cases[] = {
      {"a directory",
       [](const auto& sentinel, const auto&) { std::filesystem::create_directory(sentinel); },
       "cannot read {}: not a regular file"},
      {"a FIFO", [](const auto& sentinel, const auto&) { kez::testing::make_fifo(sentinel); },
       "cannot read {}: not a regular file"},
      {"a symlink to a sentinel elsewhere",
       [](const auto& sentinel, const auto& elsewhere) {
         // The target is a valid record, so a read that followed the link would return Recorded.
         write_text(elsewhere, R"({"version":"1.10.9"})");
         EXPECT_TRUE(kez::testing::plant_symlink(elsewhere, sentinel));
       },
       "cannot read {}: a symlink, which kez does not follow"},
  };
  for (const Case& c : cases) {
    if (c.name == "a FIFO" && !kez::testing::kFoldersHoldFifos) {
      continue;  // Windows has no FIFOs in folders
    }
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir other;
    const auto sentinel = home.path() / "last-seen-version.json";
    c.plant(sentinel, other.path() / "sentinel");
    std::string problem = c.problem;
    // Every problem in the table must contain {}: without it find returns npos and replace throws.
    problem.replace(problem.find("{}"), 2, sentinel.string());

    EXPECT_EQ(read_sentinel(DirFd::open_path(home.path(), false)),
              (SentinelReading{SentinelStatus::Unreadable, "", problem}));
  }
}

// kez never writes one this large, so it is no record of kez's own: it is
// replaced as one that is not JSON would be, without being read.
TEST(sentinel, one_over_the_read_limit_is_malformed) {
  TempDir home;
  // The padding alone is as long as the limit, so the whole file is over it. The content is
  // otherwise a valid record, which leaves size as the reason to reject it.
  write_text(home.path() / "last-seen-version.json",
             R"({"version":"1.10.9","pad":")" + std::string(kMaxSentinelBytes, 'x') + R"("})");

  EXPECT_EQ(read_sentinel(DirFd::open_path(home.path(), false)),
            (SentinelReading{SentinelStatus::Unusable, "", ""}));
}

TEST(sentinel, writes_exact_compact_json_without_newline) {
  TempDir root;
  const DirFd home = DirFd::open_path(root.path() / "nested" / "home", true);

  write_sentinel(home, "1.10.10");
  // The second text is one byte shorter than the first, 20 against 21, so overwriting without
  // truncating would leave a stray brace at the end.
  write_sentinel(home, "1.10.9");

  const std::string written = read_text(root.path() / "nested" / "home" / "last-seen-version.json");
  EXPECT_EQ(written, R"({"version":"1.10.9"})");
  EXPECT_EQ(written.size(), 20u);
}

// sentinel_json does not check the version: this one is escaped and returned, although it is not
// semver.
TEST(sentinel, escapes_the_version_as_json_requires) {
  EXPECT_EQ(sentinel_json("a\"b\\c\n"), R"({"version":"a\"b\\c\n"})");
}

}  // namespace
}  // namespace kez
