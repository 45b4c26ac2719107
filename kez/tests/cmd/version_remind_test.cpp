/*
 * Runs version-remind against temporary homes through the same reporting wrapper main uses, so
 * each test sees what a user would: an exit code, the stderr text and the sentinel file. Success
 * returns 0, prints nothing and writes the file; a failure returns 1 with one prefixed message.
 */
#include "cmd/version_remind.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/report.hpp"
#include "home/environment.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_text;
using kez::testing::recorded;
using kez::testing::TempDir;

// As main runs it: a failure reaches stderr through the one reporting wrapper.
int remind(const std::optional<std::filesystem::path>& home, std::string_view version,
           std::ostream& err) {
  // The 1 is the exit code for a failure: an exception from run_version_remind becomes a message
  // on err and this result, so no exception reaches the tests.
  return run_reporting(err, kVersionRemindPrefix, 1, [&] {
    run_version_remind(home, version);
    return 0;
  });
}

// One home serves all three versions, so each run overwrites the last. 1.10.9 follows 1.10.10 and
// must replace it: the command records what it is told and does not compare.
TEST(version_remind, records_any_valid_version_including_rollbacks) {
  TempDir home;
  for (const std::string_view version : {"1.10.10", "1.10.9", "2.0.0-rc.1+build.5"}) {
    SCOPED_TRACE(std::string(version));
    std::ostringstream err;
    EXPECT_EQ(remind(home.path(), version, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read_text(home.path() / "last-seen-version.json"), recorded(version));
  }
}

// The last case holds a newline and an escape byte, which the message must show as \x0a and \x1b
// so that they do not act on the terminal. The leading "v" and the empty string are refused too.
TEST(version_remind, rejects_invalid_versions_without_writing) {
  struct Case {
    std::string_view argument;
    std::string_view shown;  // the argument as the message quotes it
  };
  const Case cases[] = {
      {"not-a-version", "not-a-version"},
      {"v1.10.9", "v1.10.9"},
      {"", ""},
      {"1.0.0\n\x1b[2J", "1.0.0\\x0a\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.argument));
    TempDir home;
    std::ostringstream err;
    EXPECT_EQ(remind(home.path(), c.argument, err), 1);
    EXPECT_EQ(err.str(), "kez version-remind: \"" + std::string(c.shown) +
                             "\" is not a valid semver version (expected MAJOR.MINOR.PATCH, e.g. "
                             "1.10.9)\n");
    // An empty folder rules out a leftover temporary or lock file as well as a sentinel.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

TEST(version_remind, fails_without_a_product_home) {
  std::ostringstream err;
  EXPECT_EQ(remind(std::nullopt, "1.10.9", err), 1);
  EXPECT_EQ(err.str(), "kez version-remind: " + no_product_home_message() + "\n");
}

}  // namespace
}  // namespace kez
