/*
 * Drives run_hook_idle with payloads on a string stream and checks what it leaves on disk: the
 * recorded version in last-seen-version.json, the notices in the perch's spool and the .more-done
 * marker in the companion's directory. The fixture supplies temporary home and plugin directories
 * and a running version, and each test adds the perch, record or obstacle it needs. Two rules run
 * through the cases: an upgrade is recorded only together with a queued notice, and a live
 * companion is marked unless this stop queued one.
 */
#include "cmd/hook_idle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.hpp"
#include "text/hook_payload.hpp"
#include "text/json.hpp"
#include "text/notice_block.hpp"

namespace kez {
namespace {

using kez::testing::kSixEntryChangelog;
using kez::testing::payload;
using kez::testing::read_spool;
using kez::testing::read_text;
using kez::testing::TempDir;
using kez::testing::write_text;

constexpr std::string_view kSession = "test-session";
// The pair exposes comparison as plain text: "1.10.10" sorts before "1.10.9" as a string but is
// the newer version.
constexpr std::string_view kRecorded1109 = R"({"version":"1.10.9"})";
constexpr std::string_view kRecorded1110 = R"({"version":"1.10.10"})";

// A product home with one perch, a plugin root with the six-entry
// changelog, and kez running as 1.10.10.
class HookIdleTest : public ::testing::Test {
 protected:
  // Neither a perch nor a recorded version is set up here, so a test that adds nothing starts as a
  // first install without a session to notify.
  HookIdleTest() {
    write_text(plugin_.path() / "CHANGELOG.md", kSixEntryChangelog);
    env_ = {.home = home_.path(),
            .plugin_root = plugin_.path(),
            .override_version = "1.10.10",
            .echo_commune = false};
  }

  std::filesystem::path perch_dir() const { return home_.path() / "kezery" / "test-kez"; }
  std::filesystem::path psyche() const { return home_.path() / "kezery" / "test-kez-psyche"; }
  std::filesystem::path sentinel() const { return home_.path() / "last-seen-version.json"; }

  void add_perch(std::string_view mode) {
    std::filesystem::create_directories(perch_dir());
    write_text(perch_dir() / "ready", "");
    write_text(
        perch_dir() / "info.json",
        nlohmann::json{{"kez_id", "test-kez"}, {"mode", mode}, {"session_id", kSession}}.dump());
  }
  // A directory in place of the database file makes opening it fail, even for a user whom file
  // permissions would not stop.
  void block_spool() { std::filesystem::create_directories(perch_dir() / "spool.db"); }
  std::size_t queued() const { return read_spool(perch_dir() / "spool.db").size(); }
  // Messages collect in err_ over all calls of a test; stop takes its own stream where each case
  // needs a fresh one.
  void run(const std::string& stdin_text) {
    std::istringstream in(stdin_text);
    run_hook_idle(env_, in, err_);
  }
  void stop(std::string_view session, std::ostream& err) const {
    std::istringstream in(payload(session));
    run_hook_idle(env_, in, err);
  }

  TempDir home_;
  TempDir plugin_;
  HookEnvironment env_;
  std::ostringstream err_;
};

TEST_F(HookIdleTest, version_check_outcomes) {
  struct Case {
    std::string name;
    std::string_view running;
    std::optional<std::string_view> sentinel_before;
    bool has_perch;
    bool spool_blocked;
    std::string_view session;
    std::string_view sentinel_after;
    std::size_t queued;
  };
  // The record moves to 1.10.10 in three cases: nothing recorded, an unusable record, and an
  // upgrade whose notice was queued. When no perch matches or the queue fails, 1.10.9 stays, so a
  // later stop can still announce the upgrade. The odd spacing in the unchanged case would show a
  // needless rewrite.
  const Case cases[] = {
      {"first install", "1.10.10", std::nullopt, true, false, kSession, kRecorded1110, 0},
      {"unusable sentinel", "1.10.10", R"json({"version":"$(echo pwned)"})json", true, false,
       kSession, kRecorded1110, 0},
      {"unchanged keeps bytes", "1.10.10", "{ \"version\": \"1.10.10\" }\n", true, false, kSession,
       "{ \"version\": \"1.10.10\" }\n", 0},
      {"no perch", "1.10.10", kRecorded1109, false, false, kSession, kRecorded1109, 0},
      {"no session", "1.10.10", kRecorded1109, true, false, "", kRecorded1109, 0},
      {"other session", "1.10.10", kRecorded1109, true, false, "other", kRecorded1109, 0},
      {"emitted", "1.10.10", kRecorded1109, true, false, kSession, kRecorded1110, 1},
      {"rollback stays silent", "1.10.9", kRecorded1110, true, false, kSession, kRecorded1110, 0},
      {"enqueue fails", "1.10.10", kRecorded1109, true, true, kSession, kRecorded1109, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own home, so no record, spool or lock carries over from the one before.
    env_.home = home_.path() / c.name;
    std::filesystem::create_directories(*env_.home);
    env_.override_version = c.running;
    const auto sentinel_file = *env_.home / "last-seen-version.json";
    const auto perch = *env_.home / "kezery" / "test-kez";
    if (c.sentinel_before) {
      write_text(sentinel_file, *c.sentinel_before);
    }
    if (c.has_perch) {
      write_text(perch / "info.json", nlohmann::json{{"session_id", kSession}}.dump());
    }
    if (c.spool_blocked) {
      std::filesystem::create_directories(perch / "spool.db");
    }
    std::ostringstream err;

    stop(c.session, err);

    EXPECT_EQ(read_text(sentinel_file), c.sentinel_after);
    // A blocked spool is a directory and has no rows to read; that case is judged by the kept
    // record and the error text.
    if (!c.spool_blocked) {
      EXPECT_EQ(read_spool(perch / "spool.db").size(), c.queued);
    }
    EXPECT_EQ(err.str(), c.spool_blocked
                             ? "kez hook-idle: cannot queue the version-change notice: " +
                                   (perch / "spool.db").string() +
                                   " is a directory: Is a directory\n"
                             : "");
  }
}

// Only an upgrade is announced. Each case runs first with the home lock out
// of reach: a stop that finds nothing newer must not need it.
TEST_F(HookIdleTest, announces_upgrades_only) {
  struct Case {
    std::string name;
    std::string_view recorded;
    std::string_view running;
    bool upgrade;
  };
  // The expected result follows semver precedence. Build metadata does not count, so going from
  // 1.10.10+b1 to 1.10.10+b2 is no upgrade and the record keeps +b1, while 1.11.0-rc.1 to 1.11.0
  // is one, since a release outranks its prereleases.
  const Case cases[] = {
      {"higher", "1.10.9", "1.10.10", true},
      {"lower", "1.10.10", "1.10.9", false},
      {"equal", "1.10.10", "1.10.10", false},
      {"equal, other build metadata", "1.10.10+b1", "1.10.10+b2", false},
      {"equal, build metadata dropped", "1.10.10+b1", "1.10.10", false},
      {"prerelease to its release", "1.11.0-rc.1", "1.11.0", true},
      {"release to a prerelease of the next", "1.10.10", "1.11.0-rc.1", true},
      {"release to its own prerelease", "1.11.0", "1.11.0-rc.1", false},
      {"numeric to alphanumeric identifier", "1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"alphanumeric to numeric identifier", "1.0.0-alpha.beta", "1.0.0-alpha.1", false},
  };
  add_perch("listen");
  const std::filesystem::path lock = home_.path() / ".kez.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The perch is shared by all cases, so the spool is dropped to let each count start from zero.
    std::filesystem::remove_all(perch_dir() / "spool.db");
    std::filesystem::remove(lock);
    // A directory where the lock file belongs makes taking the lock fail.
    std::filesystem::create_directory(lock);
    write_text(sentinel(), kez::testing::recorded(c.recorded));
    env_.override_version = c.running;
    const bool upgrade = c.upgrade;
    std::ostringstream err;

    stop(kSession, err);
    // The error shows that the lock was asked for: an upgrade reports it, and the other cases must
    // stay silent. In both, the record and the spool are unchanged after this first stop.
    EXPECT_EQ(err.str(), upgrade ? "kez hook-idle: version check skipped: " + lock.string() +
                                       " is a directory: Is a directory\n"
                                 : "");
    EXPECT_EQ(read_text(sentinel()), kez::testing::recorded(c.recorded));
    EXPECT_EQ(queued(), 0u);

    // With the obstacle gone, the same stop is repeated and an upgrade now goes through, which
    // also shows that the failed attempt did not use up the notice.
    std::filesystem::remove(lock);
    stop(kSession, err);
    EXPECT_EQ(read_text(sentinel()), kez::testing::recorded(upgrade ? c.running : c.recorded));
    EXPECT_EQ(queued(), upgrade ? 1u : 0u);
    // The next stop of the same version has nothing to say.
    stop(kSession, err);
    EXPECT_EQ(queued(), upgrade ? 1u : 0u);
  }
}

TEST_F(HookIdleTest, leaves_everything_alone_when_the_home_cannot_be_locked) {
  add_perch("listen");
  write_text(sentinel(), kRecorded1109);
  std::filesystem::create_directory(home_.path() / ".kez.lock");

  stop(kSession, err_);

  // This would have been an upgrade from 1.10.9 to 1.10.10. Keeping the old record is what allows
  // a later stop to announce it.
  EXPECT_EQ(read_text(sentinel()), kRecorded1109);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(err_.str(),
            "kez hook-idle: version check skipped: " + (home_.path() / ".kez.lock").string() +
                " is a directory: Is a directory\n");
}

TEST_F(HookIdleTest, queues_the_rendered_block_from_the_plugin_changelog) {
  add_perch("listen");
  write_text(sentinel(), R"({"version":"1.10.5"})");

  stop(kSession, err_);

  const auto rows = read_spool(perch_dir() / "spool.db");
  // ASSERT ends the test here if the row is missing, before rows[0] is read.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "version-change");
  // The expected body comes from the same renderer, so this checks which two versions and which
  // changelog the hook passes, not the rendering itself. The literal step count below is
  // independent of that.
  EXPECT_EQ(rows[0].body,
            render_version_changelog_block(parse_semver("1.10.5").value(),
                                           parse_semver("1.10.10").value(), kSixEntryChangelog));
  EXPECT_NE(rows[0].body.find("<step_count>5</step_count>"), std::string::npos);
}

TEST_F(HookIdleTest, records_nothing_without_home_or_valid_running_version) {
  struct Case {
    std::optional<std::filesystem::path> home;
    std::string override_version;
    std::optional<std::filesystem::path> plugin_root;
    std::string err;
  };
  const std::filesystem::path manifest = plugin_.path() / ".claude-plugin" / "plugin.json";
  // An invalid override is reported and does not fall back to the manifest. An empty override
  // counts as unset, so the plugin root is tried next; its manifest does not exist here, and the
  // last case has no plugin root either.
  const Case cases[] = {
      {std::nullopt, "1.10.10", plugin_.path(),
       "kez hook-idle: nothing: " + no_product_home_message() + "\n"},
      {home_.path(), "v1.10.10", plugin_.path(),
       "kez hook-idle: nothing: no running version: running version \"v1.10.10\" from "
       "QMB_OVERRIDE_PKG_VERSION is not a valid semver version\n"},
      {home_.path(), "", plugin_.path(),
       "kez hook-idle: nothing: no running version: " + manifest.string() + " does not exist\n"},
      {home_.path(), "", std::nullopt,
       "kez hook-idle: nothing: no running version: neither QMB_OVERRIDE_PKG_VERSION nor "
       "CLAUDE_PLUGIN_ROOT is set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    env_.home = c.home;
    env_.override_version = c.override_version;
    env_.plugin_root = c.plugin_root;
    std::ostringstream err;

    stop(kSession, err);

    EXPECT_EQ(err.str(), c.err);
    // Without a valid running version there is nothing to record, so not even the first-install
    // record may appear.
    EXPECT_FALSE(std::filesystem::exists(sentinel()));
  }
}

TEST_F(HookIdleTest, does_nothing_inside_a_companion_or_while_a_stop_hook_is_active) {
  env_.echo_commune = true;
  std::istringstream in(payload(kSession));
  run_hook_idle(env_, in, err_);
  // The position is still 0 only if nothing was consumed: a partial read moves it on, and a read
  // that failed at the end makes tellg return -1.
  EXPECT_EQ(in.tellg(), 0) << "stdin must not be read";

  env_.echo_commune = false;
  run(R"({"session_id":"test-session","stop_hook_active":true})");

  // The missing file proves that both calls stopped early, because an ordinary stop with no record
  // would have written 1.10.10.
  EXPECT_FALSE(std::filesystem::exists(sentinel()));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(HookIdleTest, treats_unusable_stdin_as_an_empty_payload) {
  struct Case {
    std::string name;
    std::string stdin_text;
  };
  // With no record present, even an empty payload leads to a first-install record, and that is how
  // each case shows the check still ran. The string "true" must not pass for the boolean flag,
  // which would have stopped the hook. The oversized input is valid JSON followed by spaces, so
  // its length alone makes it unusable.
  const Case cases[] = {
      {"garbage", "\x01\x02 not json"},
      {"string flag", R"({"session_id":"test-session","stop_hook_active":"true"})"},
      {"oversized", payload(kSession) + std::string(kMaxPayloadBytes, ' ')},
  };
  add_perch("listen");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sentinel());
    run(c.stdin_text);
    EXPECT_EQ(read_text(sentinel()), kRecorded1110);
  }
  // With the session lost to the size limit, a changed version finds no perch.
  write_text(sentinel(), kRecorded1109);
  run(payload(kSession) + std::string(kMaxPayloadBytes, ' '));
  EXPECT_EQ(read_text(sentinel()), kRecorded1109);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(HookIdleTest, marks_a_live_companion_unless_a_notice_was_queued) {
  struct Case {
    std::string name;
    std::string_view mode;
    bool has_psyche;
    std::optional<std::string_view> sentinel_before;
    bool spool_blocked;
    bool lock_blocked;
    std::string_view running;
    bool marked;
  };
  // A mark needs a perch in live mode, an existing psyche directory and no notice queued by this
  // stop. A version check that fails, be it at the spool, the lock or the running version, does
  // not hold the mark back, and neither does a first install, which records without queueing.
  const Case cases[] = {
      {"live, unchanged", "live", true, kRecorded1110, false, false, "1.10.10", true},
      {"live, older version running", "live", true, kRecorded1110, false, false, "1.10.9", true},
      {"live, first install", "live", true, std::nullopt, false, false, "1.10.10", true},
      {"live, enqueue failed", "live", true, kRecorded1109, true, false, "1.10.10", true},
      {"live, home not locked", "live", true, kRecorded1109, false, true, "1.10.10", true},
      {"live, invalid running version", "live", true, kRecorded1109, false, false, "v1", true},
      {"live, notice queued", "live", true, kRecorded1109, false, false, "1.10.10", false},
      {"listening perch", "listen", true, kRecorded1110, false, false, "1.10.10", false},
      {"no psyche dir", "live", false, kRecorded1110, false, false, "1.10.10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole directory clears the perch, the spool and any marker of the previous
    // case. The record and the lock lie directly in the home and are removed on their own.
    std::filesystem::remove_all(home_.path() / "kezery");
    std::filesystem::remove(sentinel());
    add_perch(c.mode);
    if (c.has_psyche) {
      std::filesystem::create_directories(psyche());
    }
    if (c.sentinel_before) {
      write_text(sentinel(), *c.sentinel_before);
    }
    if (c.spool_blocked) {
      block_spool();
    }
    // This removes the lock whether the previous case left a file or the empty directory used as
    // an obstacle.
    std::filesystem::remove(home_.path() / ".kez.lock");
    if (c.lock_blocked) {
      std::filesystem::create_directory(home_.path() / ".kez.lock");
    }
    env_.override_version = c.running;

    run(payload(kSession));

    EXPECT_EQ(std::filesystem::exists(psyche() / ".more-done"), c.marked);
    // The hook must not create the companion's directory in order to mark it, so its existence has
    // to match the setup.
    EXPECT_EQ(std::filesystem::exists(psyche()), c.has_psyche);
  }
}

}  // namespace
}  // namespace kez
