/*
 * Tests how the Stop hook decides what to do, with every input built by hand in memory. Small
 * builders make a sentinel, perches and a home snapshot; the first test passes these to
 * decide_idle with a running version and a request, and compares each part of the decision. The
 * second passes bare perch lists to choose_perch and expects one winner, or none. Both are tables
 * of named rows, so a new rule is added as a row rather than as a new test.
 */
#include "cmd/idle_decision.hpp"

#include <gtest/gtest.h>

#include "home/environment.hpp"
#include "printers.hpp"
#include "test_support.hpp"

// GCC 12 at -O3 takes the optional members of the designated case tables
// below for uninitialised; every member is given.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kez {
namespace {

// Takes text that must parse: value() throws when there is no version, so a mistyped version in a
// table fails the test instead of being compared as something else.
SemVer v(std::string_view text) {
  return parse_semver(text).value();
}

// Fills text and version from the same string, so the recorded text and its parsed form cannot
// disagree. A case that passes 1.2.0+b1 therefore gets the build part in both.
SentinelSnapshot recorded(std::string_view text) {
  return {.status = SentinelStatus::Recorded,
          .text = std::string(text),
          .version = v(text),
          .problem = {},
          .bytes = {}};
}

// For a sentinel that yields no version. The problem matters for Unreadable, where decide_idle
// repeats it in the reason: "cannot read x" comes back as "nothing: cannot read x; left as it is,
// no notice queued".
SentinelSnapshot sentinel_in(SentinelStatus status, std::string problem = {}) {
  return {.status = status, .text = {}, .version = {}, .problem = std::move(problem), .bytes = {}};
}

// The defaults describe a perch that is ready and has no pid, which choose_perch ranks together
// with live ones; pass a pid with alive left false to get a dead one. The session is set even when
// it is "", so an empty session differs here from a perch without session information.
PerchSnapshot perch(std::string id, std::string session, bool ready = true,
                    std::optional<std::int64_t> pid = std::nullopt, bool alive = false) {
  return {.id = std::move(id),
          .info_usable = true,
          .session_id = std::move(session),
          .mode = "listen",
          .pid = pid,
          .pid_alive = alive,
          .ready = ready,
          .spool = SpoolPresence::Missing,
          .pid_start = std::nullopt};
}

// A home that exists, at a fixed path. kept_aside is the version an earlier stop queued a notice
// for without being able to replace the sentinel; left out, the snapshot keeps its default for it.
HomeSnapshot home_with(SentinelSnapshot sentinel, std::vector<PerchSnapshot> perches = {},
                       std::optional<std::string_view> kept_aside = std::nullopt) {
  HomeSnapshot home;
  home.path = "/h";
  home.exists = true;
  home.sentinel = std::move(sentinel);
  home.perches = std::move(perches);
  if (kept_aside) {
    home.kept_aside = v(*kept_aside);
  }
  return home;
}

// Every rule of the Stop hook, as facts in and an action out.
TEST(idle_decision, decides_every_stop_from_its_facts) {
  struct Case {
    std::string name;
    // A version kept aside counts in place of the sentinel's while it is the newer of the two.
    // With sentinel 1.0.0, kept aside 1.1.0 and running 1.2.0, the notice starts from 1.1.0. With
    // sentinel 1.1.0 and kept aside 1.2.0 the notice is already queued, so the sentinel just has
    // to catch up. Beside a missing sentinel it is ignored and the stop is a first install.
    HomeSnapshot home;
    RunningVersion running;
    // An unset session and an empty one lead to different results: unset gives DependsOnSession,
    // as nobody can say yet which perch is meant, while "" is a known session that no perch names
    // and gives Nothing.
    IdleRequest request;
    IdleAction action;
    // The perch found for the session, expected even where nothing is queued: the "equal" row
    // still names p. It is unset when the hook stands aside, when the session is unknown and when
    // no perch matches.
    std::optional<std::string> perch;
    // Filled in when a notice is due and can still go out, that is for Queue and DependsOnSession.
    // The symlink row leaves it empty although its reason mentions 1.1.0.
    std::string from;  // empty: none
    std::string reason;
    // True where something is wrong with the set-up: no home, no usable running version, a
    // sentinel that cannot be read, or a kezery problem. Ordinary reasons to do nothing, such as
    // equal versions or a session without a perch, leave it false, and so does an unusable
    // sentinel, which is simply recorded again.
    bool trouble = false;
  };
  // Fixed at 1.2.0 so that the recorded versions fall on every side of it: 1.1.0 and 1.2.0-rc.1
  // are older, 1.3.0 is newer, and 1.2.0+b1 ranks equal because build metadata does not count in
  // semver precedence.
  const RunningVersion running = running_version_from(VersionOrigin::Override, "1.2.0");
  const IdleRequest stop{.session = "s", .stop_hook_active = false, .echo_commune = false};
  const std::vector<PerchSnapshot> served = {perch("p", "s")};
  // The one home in which a notice is due and deliverable. Rows that reuse it with another request
  // or running version show that their own condition overrides the pending notice.
  const HomeSnapshot upgrade = home_with(recorded("1.1.0"), served);
  // Without a path there is no product home at all. With a path and nothing else, as in unmade
  // below, the home counts as not made yet and the stop is a first install.
  HomeSnapshot homeless;
  HomeSnapshot unmade;
  unmade.path = "/h";
  HomeSnapshot kezery_symlink = upgrade;
  // With the list empty, the result could be mistaken for a session that has no perch. The row
  // expects the kezery problem to be reported instead, with trouble set.
  kezery_symlink.perches.clear();
  kezery_symlink.kezery_problem = "/h/kezery is a symlink; kez does not follow it";
  using A = IdleAction;

  const Case cases[] = {
      {"inside a companion",
       upgrade,
       running,
       {.session = "s", .stop_hook_active = false, .echo_commune = true},
       A::StandAside,
       std::nullopt,
       "",
       "nothing: KEZ_ECHO_COMMUNE is 1, so hook-idle runs inside a companion"},
      {"a stop hook is active",
       upgrade,
       running,
       {.session = "s", .stop_hook_active = true, .echo_commune = false},
       A::StandAside,
       std::nullopt,
       "",
       "nothing: stop_hook_active is true"},
      {"no home", homeless, running, stop, A::Nothing, std::nullopt, "",
       "nothing: " + no_product_home_message(), true},
      {"no running version",
       upgrade,
       {.origin = VersionOrigin::None, .text = {}, .version = {}, .problem = "no manifest"},
       stop,
       A::Nothing,
       "p",
       "",
       "nothing: no running version: no manifest",
       true},
      {"running version not valid", upgrade, running_version_from(VersionOrigin::Override, "1.2"),
       stop, A::Nothing, "p", "",
       "nothing: no running version: running version \"1.2\" from QMB_OVERRIDE_PKG_VERSION is "
       "not a valid semver version",
       true},
      {"unreadable sentinel",
       home_with(sentinel_in(SentinelStatus::Unreadable, "cannot read x"), served), running, stop,
       A::Nothing, "p", "", "nothing: cannot read x; left as it is, no notice queued", true},
      {"missing sentinel", home_with(sentinel_in(SentinelStatus::Missing), served), running, stop,
       A::Record, "p", "", "would record 1.2.0 (first install)"},
      {"home not made yet", unmade, running, stop, A::Record, std::nullopt, "",
       "would record 1.2.0 (first install)"},
      {"unusable sentinel", home_with(sentinel_in(SentinelStatus::Unusable), served), running, stop,
       A::Record, "p", "", "would record 1.2.0 (the sentinel is not usable)"},
      {"equal", home_with(recorded("1.2.0"), served), running, stop, A::Nothing, "p", "",
       "nothing: recorded 1.2.0 equals running 1.2.0"},
      {"older", home_with(recorded("1.3.0"), served), running, stop, A::Nothing, "p", "",
       "nothing: running 1.2.0 is older than recorded 1.3.0"},
      {"same precedence", home_with(recorded("1.2.0+b1"), served), running, stop, A::Nothing, "p",
       "", "nothing: running 1.2.0 has the same precedence as recorded 1.2.0+b1"},
      {"upgrade", upgrade, running, stop, A::Queue, "p", "1.1.0",
       "would queue a notice from 1.1.0 to 1.2.0 in perch p"},
      {"upgrade from a prerelease", home_with(recorded("1.2.0-rc.1"), served), running, stop,
       A::Queue, "p", "1.2.0-rc.1", "would queue a notice from 1.2.0-rc.1 to 1.2.0 in perch p"},
      {"upgrade, session not known", upgrade, running, IdleRequest{}, A::DependsOnSession,
       std::nullopt, "1.1.0",
       "a notice from 1.1.0 to 1.2.0 is due; where it goes depends on the stopping session (see "
       "--session)"},
      {"upgrade, no perch for the session",
       upgrade,
       running,
       {.session = "t", .stop_hook_active = false, .echo_commune = false},
       A::Nothing,
       std::nullopt,
       "",
       "nothing: no perch names session t"},
      {"upgrade, empty session",
       upgrade,
       running,
       {.session = "", .stop_hook_active = false, .echo_commune = false},
       A::Nothing,
       std::nullopt,
       "",
       "nothing: no perch names session "},
      {"upgrade, kezery a symlink", kezery_symlink, running, stop, A::Nothing, std::nullopt, "",
       "nothing: a notice from 1.1.0 to 1.2.0 is due, but /h/kezery is a symlink; kez does not "
       "follow it",
       true},
      {"kept aside for the running version", home_with(recorded("1.1.0"), served, "1.2.0"), running,
       stop, A::CatchUp, "p", "",
       "would record 1.2.0: its notice was queued by an earlier stop that could not replace the "
       "sentinel"},
      {"kept aside, another session without a perch",
       home_with(recorded("1.1.0"), served, "1.2.0"),
       running,
       {.session = "t", .stop_hook_active = false, .echo_commune = false},
       A::CatchUp,
       std::nullopt,
       "",
       "would record 1.2.0: its notice was queued by an earlier stop that could not replace the "
       "sentinel"},
      {"kept aside newer than running", home_with(recorded("1.1.0"), served, "1.3.0"), running,
       stop, A::Nothing, "p", "",
       "nothing: running 1.2.0 is older than recorded 1.3.0 (kept aside: its notice was queued)"},
      {"kept aside older than running", home_with(recorded("1.0.0"), served, "1.1.0"), running,
       stop, A::Queue, "p", "1.1.0", "would queue a notice from 1.1.0 to 1.2.0 in perch p"},
      {"kept aside not newer than the sentinel is stale",
       home_with(recorded("1.1.0"), served, "1.1.0"), running, stop, A::Queue, "p", "1.1.0",
       "would queue a notice from 1.1.0 to 1.2.0 in perch p"},
      {"kept aside once the sentinel caught up is stale",
       home_with(recorded("1.2.0"), served, "1.2.0"), running, stop, A::Nothing, "p", "",
       "nothing: recorded 1.2.0 equals running 1.2.0"},
      {"kept aside, sentinel missing",
       home_with(sentinel_in(SentinelStatus::Missing), served, "1.2.0"), running, stop, A::Record,
       "p", "", "would record 1.2.0 (first install)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdleDecision decision = decide_idle(c.home, c.running, c.request);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.perch, c.perch);
    // An unset version is turned into "" to match the table, where empty stands for none.
    EXPECT_EQ(decision.from ? to_string(*decision.from) : "", c.from);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.trouble, c.trouble);
  }
}

// Status and hook-idle pick through this one ranking, so ties at every rank
// and a perch without a pid must come out one way.
TEST(idle_decision, ranks_perches_with_ties_going_to_the_smaller_name) {
  struct Case {
    std::string name;
    std::vector<PerchSnapshot> perches;
    std::string session;
    // Unset when no perch may be chosen, which includes an empty session even if a perch carries
    // the same empty session.
    std::optional<std::string> chosen;
  };
  // Ready, without a pid and with an id that sorts before "z", so it would win its row if a perch
  // without usable info were considered.
  const PerchSnapshot no_info{.id = "0",
                              .info_usable = false,
                              .session_id = std::nullopt,
                              .mode = std::nullopt,
                              .pid = std::nullopt,
                              .pid_alive = false,
                              .ready = true,
                              .spool = SpoolPresence::Missing,
                              .pid_start = std::nullopt};
  // The rows fix three ranks: ready with a live pid or no pid, then ready with a dead pid, then
  // not ready. Readiness outweighs liveness, so b, ready with dead pid 9, beats a, not ready with
  // live pid 8. Names decide within a rank, by byte value: "B" (0x42) comes before "a" (0x61).
  const Case cases[] = {
      {"live beats ready",
       {perch("a", "s", true, 9, false), perch("b", "s", true, 8, true)},
       "s",
       "b"},
      {"ready beats not ready",
       {perch("a", "s", false, 8, true), perch("b", "s", true, 9, false)},
       "s",
       "b"},
      {"no pid counts as live", {perch("a", "s", true, 9, false), perch("b", "s", true)}, "s", "b"},
      {"tie among live",
       {perch("c", "s", true, 8, true), perch("b", "s", true, 7, true)},
       "s",
       "b"},
      {"tie between live and no pid",
       {perch("c", "s", true, 8, true), perch("b", "s", true)},
       "s",
       "b"},
      {"tie among ready",
       {perch("c", "s", true, 8, false), perch("b", "s", true, 9, false)},
       "s",
       "b"},
      {"tie among not ready", {perch("c", "s", false), perch("b", "s", false, 8, true)}, "s", "b"},
      {"ties in byte order", {perch("b", "s"), perch("B", "s"), perch("a", "s")}, "s", "B"},
      {"other sessions and perches without info never match",
       {no_info, perch("a", "t"), perch("z", "s", false)},
       "s",
       "z"},
      {"no match", {perch("a", "t")}, "s", std::nullopt},
      {"empty session", {perch("a", "")}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_perch(c.perches, c.session), c.chosen);
    // Running each list both ways catches a ranking that keeps the first or the last of equal
    // perches, which a single order could hide.
    std::vector<PerchSnapshot> reversed(c.perches.rbegin(), c.perches.rend());
    EXPECT_EQ(choose_perch(reversed, c.session), c.chosen) << "the listing's order must not count";
  }
}

}  // namespace
}  // namespace kez
