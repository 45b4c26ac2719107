#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

constexpr int kRuns = 16;
// Each round moves the running version up again, so every round is a fresh
// chance for the runs to race past each other.
const std::string_view kRoundVersions[] = {kNewVersion, "1.10.11", "1.11.0-rc.1", "1.11.0"};
constexpr int kRounds = std::size(kRoundVersions);

std::string session_name(int i) {
  return fmt::format("session-{:02}", i);
}

TEST(concurrency, simultaneous_stops_queue_one_notice_per_version_change) {
  struct Case {
    std::string name;
    int sessions;  // the kRuns runs cycle through this many sessions
  };
  const Case cases[] = {
      {"sixteen sessions, sixteen perches", kRuns},
      {"one session stopping sixteen times", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    for (int i = 0; i < kRuns; ++i) {
      home.add_perch(fmt::format("perch-{:02}", i), session_name(i));
    }
    home.record(kOldVersion);
    std::chrono::microseconds longest{};

    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      const std::string_view running = kRoundVersions[round];
      std::vector<KezRun> runs;
      for (int i = 0; i < kRuns; ++i) {
        runs.push_back(home.hook_idle(session_name(i % c.sessions), running));
      }

      for (const KezResult& result : run_kez_together(runs)) {
        EXPECT_TRUE(kept_hook_promises(result));
        EXPECT_EQ(result.err, "");
        longest = std::max(longest, result.duration);
      }

      EXPECT_EQ(home.total_rows(), static_cast<std::size_t>(round + 1));
      EXPECT_EQ(read_text(home.sentinel()), recorded(running));
    }
    std::cout << fmt::format("concurrency: {}: {} rounds of {} runs, {} rows, longest run {} ms\n",
                             c.name, kRounds, kRuns, home.total_rows(), longest.count() / 1000);
  }
}

// Two sessions on two versions (an old one still running beside an upgraded
// one) stop in turn, many times: the upgrade is announced once, and the old
// session neither announces its version nor takes the sentinel back.
TEST(concurrency, sessions_on_two_versions_announce_the_upgrade_once) {
  constexpr std::string_view kLower = "1.0.0";
  constexpr std::string_view kHigher = "1.0.1";
  constexpr int kTurns = 12;
  KezHome home;
  home.add_perch("old", "old-session");
  home.add_perch("new", "new-session");
  home.record(kLower);

  for (int turn = 0; turn < kTurns; ++turn) {
    SCOPED_TRACE(fmt::format("turn {}", turn));
    // Half the turns run both at once, half one after the other.
    const std::vector<KezRun> both = {home.hook_idle("old-session", kLower),
                                      home.hook_idle("new-session", kHigher)};
    std::vector<KezResult> results;
    if (turn % 2 == 0) {
      results = run_kez_together(both);
    } else {
      for (const KezRun& run : both) {
        results.push_back(run_kez(run));
      }
    }
    for (const KezResult& result : results) {
      EXPECT_TRUE(kept_hook_promises(result));
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(home.total_rows(), 1u);
    EXPECT_EQ(read_text(home.sentinel()), recorded(kHigher));
  }
  EXPECT_EQ(read_spool(home.spool("new")).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home.spool("old")));
  std::cout << fmt::format("concurrency: two versions: {} turns, {} notice\n", kTurns,
                           home.total_rows());
}

// version-remind and hook-idle both rewrite the sentinel; whatever order
// they finish in, it must hold exactly one of the versions they wrote.
TEST(concurrency, racing_writers_always_leave_one_complete_sentinel) {
  KezHome home;
  home.add_perch("perch", "session");
  const std::vector<std::string> versions = {"1.10.9", "1.10.10", "1.11.0-rc.1", "2.0.0"};
  const std::set<std::string> written(versions.begin(), versions.end());

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<KezRun> runs;
    for (int i = 0; i < kRuns; ++i) {
      const std::string& version = versions[(i + round) % versions.size()];
      runs.push_back(i % 2 == 0 ? home.version_remind(version)
                                : home.hook_idle("session", version));
    }

    const std::vector<KezResult> results = run_kez_together(runs);

    for (std::size_t i = 0; i < results.size(); ++i) {
      if (runs[i].args.front() == "hook-idle") {
        EXPECT_TRUE(kept_hook_promises(results[i]));
      } else {
        EXPECT_EQ(results[i].exit_code, 0) << results[i].describe();
      }
    }
    const std::string sentinel = read_text(home.sentinel());
    const auto parsed = nlohmann::json::parse(sentinel, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << sentinel;
    ASSERT_TRUE(parsed.contains("version") && parsed["version"].is_string()) << sentinel;
    EXPECT_TRUE(written.contains(parsed["version"].get<std::string>())) << sentinel;
    EXPECT_EQ(sentinel, recorded(parsed["version"].get<std::string>()));
    EXPECT_EQ(spool_integrity(home.spool("perch")), "ok");
  }
  std::cout << fmt::format(
      "concurrency: racing writers: 8 rounds of {} runs, sentinel always complete, {} rows\n",
      kRuns, home.total_rows());
}

}  // namespace
}  // namespace kez::testing
