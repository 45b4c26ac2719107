/*
 * Checks the version parser, its way back to text and the ordering of versions. Valid texts must
 * split into the right fields and print back unchanged, and malformed or overflowing ones must
 * give no value. Ordering is tested on pairs of parsed versions, with build metadata left out of
 * account.
 */
#include "text/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kez {
namespace {

// Pre-release and build identifiers are expected as text, split at the dots, so leading zeros as
// in "001" survive the round trip.
struct ValidCase {
  std::string text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;
};

TEST(semver, parses_valid_versions_and_round_trips_their_text) {
  // The last row holds the largest 64-bit unsigned value. "00a" may start with zeros because it is
  // not purely numeric, and "001" may because it is build metadata; "1.2.3-01" is refused in the
  // next test.
  const ValidCase cases[] = {
      {"1.10.9", 1, 10, 9, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
      {"1.0.0-00a.-", 1, 0, 0, {"00a", "-"}, {}},
      {"1.0.0-alpha-a.b-c", 1, 0, 0, {"alpha-a", "b-c"}, {}},
      {"1.0.0+001.sha-5114f85", 1, 0, 0, {}, {"001", "sha-5114f85"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semver(c.text);
    // Stops the test before an empty result would be dereferenced below.
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->prerelease, c.prerelease);
    EXPECT_EQ(version->build, c.build);
    EXPECT_EQ(to_string(*version), c.text);
  }
}

TEST(semver, rejects_everything_outside_the_grammar) {
  const std::string cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3\n",
      "-1.2.3",
      "1.-2.3",
      "a.b.c",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-01",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3-a_b",
      "1.2.3+a+b",
      "1.2.3+a..b",
      "1.2.3-\xc3\xa9",
      "18446744073709551616.0.0",
      "0.0.99999999999999999999",
      "$(echo pwned)",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_semver(text).has_value()) << '"' << text << '"';
  }
}

// value() throws on a text that does not parse, so a mistyped version fails the test instead of
// being compared.
std::strong_ordering precedence(std::string_view lhs, std::string_view rhs) {
  return compare_precedence(parse_semver(lhs).value(), parse_semver(rhs).value());
}

TEST(semver, orders_by_precedence) {
  // Each version ranks strictly below every later one.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1-0",
      "1.0.1-9",     "1.0.1-10",      "1.0.1-99999999999999999999999",
      "1.0.1-a",     "1.0.1",         "1.10.9",
      "1.10.10",     "2.0.0",         "18446744073709551615.0.0",
  };
  // Runs through all 324 ordered pairs of the 18 versions, so both directions and equality with
  // itself are covered. The indices give the expected answer: beta.2 comes before beta.11, which
  // holds only if numbers are not compared as text.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      EXPECT_EQ(precedence(ascending[i], ascending[j]), i <=> j);
    }
  }
}

TEST(semver, ignores_build_metadata_for_precedence) {
  EXPECT_EQ(precedence("1.0.0+a", "1.0.0+b"), std::strong_ordering::equal);
  EXPECT_EQ(precedence("1.0.0-rc.1+x", "1.0.0-rc.1"), std::strong_ordering::equal);
  EXPECT_EQ(precedence("1.0.0-rc.1+zzz", "1.0.0"), std::strong_ordering::less);
}

}  // namespace
}  // namespace kez
