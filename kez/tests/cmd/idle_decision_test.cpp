#include "cmd/idle_decision.hpp"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(idle_decision, announces_only_upgrades_and_says_why) {
  struct Case {
    std::string name;
    IdleFacts facts;
    IdleDecision expected;
  };
  constexpr auto kNothing = IdleAction::Nothing;
  constexpr auto kRecorded = SentinelState::Recorded;
  const auto facts = [](std::string running, SentinelState sentinel, std::string recorded,
                        std::optional<std::string> session, std::optional<std::string> perch) {
    return IdleFacts{.echo_commune = false,
                     .has_home = true,
                     .running = std::move(running),
                     .sentinel = sentinel,
                     .recorded = std::move(recorded),
                     .session = std::move(session),
                     .perch = std::move(perch)};
  };
  IdleFacts echo = facts("1.2.0", kRecorded, "1.1.0", "s", "p");
  echo.echo_commune = true;
  IdleFacts homeless = facts("1.2.0", kRecorded, "1.1.0", "s", "p");
  homeless.has_home = false;
  const Case cases[] = {
      {"upgrade with a perch",
       facts("1.2.0", kRecorded, "1.1.0", "s", "p"),
       {IdleAction::Queue, "would queue a notice from 1.1.0 to 1.2.0 in perch p"}},
      {"same version",
       facts("1.2.0", kRecorded, "1.2.0", "s", "p"),
       {kNothing, "nothing: recorded 1.2.0 equals running 1.2.0"}},
      {"downgrade",
       facts("1.1.0", kRecorded, "1.2.0", "s", "p"),
       {kNothing, "nothing: running 1.1.0 is older than recorded 1.2.0"}},
      {"pre-release of the recorded version is older",
       facts("1.2.0-rc.1", kRecorded, "1.2.0", "s", "p"),
       {kNothing, "nothing: running 1.2.0-rc.1 is older than recorded 1.2.0"}},
      {"release after its pre-release is an upgrade",
       facts("1.2.0", kRecorded, "1.2.0-rc.1", "s", "p"),
       {IdleAction::Queue, "would queue a notice from 1.2.0-rc.1 to 1.2.0 in perch p"}},
      {"build metadata only",
       facts("1.2.0+b2", kRecorded, "1.2.0+b1", "s", "p"),
       {kNothing, "nothing: running 1.2.0+b2 has the same precedence as recorded 1.2.0+b1"}},
      {"upgrade, no perch names the session",
       facts("1.2.0", kRecorded, "1.1.0", "s", std::nullopt),
       {kNothing, "nothing: no perch names session s"}},
      {"upgrade, session not known",
       facts("1.2.0", kRecorded, "1.1.0", std::nullopt, std::nullopt),
       {IdleAction::DependsOnSession,
        "a notice from 1.1.0 to 1.2.0 is due; where it goes depends on the stopping session "
        "(see --session)"}},
      {"first install",
       facts("1.2.0", SentinelState::Missing, "", "s", "p"),
       {IdleAction::Record, "would record 1.2.0 (first install)"}},
      {"unusable sentinel",
       facts("1.2.0", SentinelState::Unusable, "", "s", "p"),
       {IdleAction::Record, "would record 1.2.0 (the sentinel is not usable)"}},
      {"unreadable sentinel",
       facts("1.2.0", SentinelState::Unreadable, "", "s", "p"),
       {kNothing, "nothing: the sentinel exists but cannot be read, so it is left as it is"}},
      {"running version not semver",
       facts("1.2\n", SentinelState::Missing, "", "s", "p"),
       {kNothing, R"(nothing: running version "1.2\x0a" is not a valid semver version)"}},
      {"echo commune comes first",
       echo,
       {kNothing, "nothing: KEZ_ECHO_COMMUNE is 1, so hook-idle runs inside a companion"}},
      {"no home",
       homeless,
       {kNothing, "nothing: no product home (QMB_HOME and HOME are both unset)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_idle(c.facts), c.expected);
  }
}

TEST(idle_decision, chooses_the_likeliest_listener_among_perches_naming_the_session) {
  struct Case {
    std::string name;
    std::vector<PerchCandidate> perches;
    std::string session;
    std::optional<std::string> chosen;
  };
  const PerchCandidate live_b{.id = "b", .session_id = "s", .ready = true, .pid_alive = true};
  const PerchCandidate live_c{.id = "c", .session_id = "s", .ready = true, .pid_alive = true};
  const PerchCandidate ready_a{.id = "a", .session_id = "s", .ready = true, .pid_alive = false};
  const PerchCandidate ready_d{.id = "d", .session_id = "s", .ready = true, .pid_alive = false};
  const PerchCandidate alive_only_a{
      .id = "a", .session_id = "s", .ready = false, .pid_alive = true};
  const PerchCandidate idle_a{.id = "a", .session_id = "s", .ready = false, .pid_alive = false};
  const PerchCandidate other_live{.id = "0", .session_id = "t", .ready = true, .pid_alive = true};
  const Case cases[] = {
      {"ready and alive beats ready", {ready_a, live_b}, "s", "b"},
      {"ready beats alive without ready", {alive_only_a, ready_d}, "s", "d"},
      {"ties go to the smaller name", {live_c, live_b}, "s", "b"},
      {"a perch without ready still serves", {idle_a}, "s", "a"},
      {"other sessions never count", {other_live, idle_a}, "s", "a"},
      {"none names the session", {other_live}, "s", std::nullopt},
      {"an empty session matches nothing", {idle_a}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PerchCandidate* chosen = choose_perch(c.perches, c.session);
    EXPECT_EQ(chosen != nullptr ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen);
  }
}

}  // namespace
}  // namespace kez
