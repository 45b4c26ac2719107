#include "cmd/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "home/sentinel_file.hpp"
#include "home/spool.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

PerchStatusReport perch_report(std::string id, bool info_usable, std::optional<std::string> session,
                               std::optional<std::string> mode, bool ready,
                               std::optional<std::int64_t> pid, bool alive,
                               SpoolStatusReport spool) {
  return {.id = std::move(id),
          .info_usable = info_usable,
          .session_id = std::move(session),
          .mode = std::move(mode),
          .ready = ready,
          .pid = pid,
          .pid_alive = alive,
          .spool = std::move(spool)};
}

SpoolStatusReport spool_report(SpoolStatusReport::State state, std::int64_t rows = 0,
                               std::string error = {}) {
  return {.state = state, .version_change_rows = rows, .error = std::move(error)};
}

// Every kind of perch and spool, an upgrade due and a session that has a perch.
StatusReport busy_report() {
  using State = SpoolStatusReport::State;
  StatusReport report;
  report.home = "/h";
  report.home_exists = true;
  report.plugin_root = "/p";
  report.running = {"1.2.0", VersionOrigin::Manifest};
  report.running_valid = true;
  report.sentinel = {.path = "/h/last-seen-version.json",
                     .state = SentinelState::Recorded,
                     .bytes = R"({"version":"1.1.0"})",
                     .recorded = "1.1.0"};
  report.perches = {
      perch_report("live", true, "s1", "live", true, 4242, true, spool_report(State::Read, 1)),
      perch_report("odd\n", false, std::nullopt, std::nullopt, false, std::nullopt, false,
                   spool_report(State::NotAFile)),
      perch_report("old", true, "s1", std::nullopt, false, 99, false,
                   spool_report(State::Unreadable, 0, "file is not a database")),
      perch_report("empty", true, std::nullopt, "listen", true, std::nullopt, false,
                   spool_report(State::Missing)),
  };
  report.session = "s1";
  report.notice_perch = "live";
  report.hook_idle = {IdleAction::Queue, "would queue a notice from 1.1.0 to 1.2.0 in perch live"};
  return report;
}

// A home not made yet, an override that is no version, no session.
StatusReport bare_report() {
  StatusReport report;
  report.home = "/h";
  report.home_exists = false;
  report.running = {"1.2", VersionOrigin::Override};
  report.running_valid = false;
  report.echo_commune = true;
  report.sentinel = {.path = "/h/last-seen-version.json",
                     .state = SentinelState::Unreadable,
                     .bytes = std::nullopt,
                     .recorded = {}};
  report.hook_idle = {IdleAction::Nothing, "nothing: KEZ_ECHO_COMMUNE is 1"};
  return report;
}

TEST(status, renders_every_part_of_the_report_for_people) {
  EXPECT_EQ(render_status_text(busy_report()),
            "home: /h\n"
            "running version: 1.2.0 (from /p/.claude-plugin/plugin.json)\n"
            "sentinel: /h/last-seen-version.json\n"
            "  bytes: \"{\\\"version\\\":\\\"1.1.0\\\"}\"\n"
            "  reads as: records 1.1.0\n"
            "perches: 4\n"
            "  live: session \"s1\", mode \"live\", ready, pid 4242 alive, 1 version-change row\n"
            "  odd\\n: no usable info.json, not ready, no pid, spool is not a regular file\n"
            "  old: session \"s1\", no mode, not ready, pid 99 not running, spool cannot be read: "
            "file is not a database\n"
            "  empty: no session, mode \"listen\", ready, no pid, no spool\n"
            "notice perch for session \"s1\": live\n"
            "hook-idle: would queue a notice from 1.1.0 to 1.2.0 in perch live\n");

  EXPECT_EQ(render_status_text(bare_report()),
            "home: /h (does not exist yet)\n"
            "running version: \"1.2\" (from QMB_OVERRIDE_PKG_VERSION; not a valid semver "
            "version)\n"
            "KEZ_ECHO_COMMUNE: 1\n"
            "sentinel: /h/last-seen-version.json\n"
            "  reads as: cannot be read\n"
            "perches: 0\n"
            "notice perch: pass --session ID to see which perch a notice for ID would go to\n"
            "hook-idle: nothing: KEZ_ECHO_COMMUNE is 1\n");
}

TEST(status, json_layout_keeps_every_key_in_order) {
  const std::string busy = R"({
    "schema": 1,
    "home": "/h",
    "home_exists": true,
    "plugin_root": "/p",
    "running_version": {"text": "1.2.0", "valid": true, "source": "plugin.json"},
    "echo_commune": false,
    "sentinel": {"path": "/h/last-seen-version.json", "state": "recorded",
                 "bytes": "{\\\"version\\\":\\\"1.1.0\\\"}", "version": "1.1.0"},
    "perches": [
      {"id": "live", "info_usable": true, "session_id": "s1", "mode": "live", "ready": true,
       "pid": 4242, "pid_alive": true,
       "spool": {"state": "read", "version_change_rows": 1, "error": null}},
      {"id": "odd\n", "info_usable": false, "session_id": null, "mode": null, "ready": false,
       "pid": null, "pid_alive": false,
       "spool": {"state": "not-a-file", "version_change_rows": null, "error": null}},
      {"id": "old", "info_usable": true, "session_id": "s1", "mode": null, "ready": false,
       "pid": 99, "pid_alive": false,
       "spool": {"state": "unreadable", "version_change_rows": null,
                 "error": "file is not a database"}},
      {"id": "empty", "info_usable": true, "session_id": null, "mode": "listen", "ready": true,
       "pid": null, "pid_alive": false,
       "spool": {"state": "missing", "version_change_rows": null, "error": null}}
    ],
    "session": "s1",
    "notice_perch": "live",
    "hook_idle": {"action": "queue", "perch": "live",
                  "explanation": "would queue a notice from 1.1.0 to 1.2.0 in perch live"}
  })";
  EXPECT_EQ(status_json(busy_report()).dump(), nlohmann::ordered_json::parse(busy).dump());

  const std::string bare = R"({
    "schema": 1,
    "home": "/h",
    "home_exists": false,
    "plugin_root": null,
    "running_version": {"text": "1.2", "valid": false, "source": "override"},
    "echo_commune": true,
    "sentinel": {"path": "/h/last-seen-version.json", "state": "unreadable", "bytes": null,
                 "version": null},
    "perches": [],
    "session": null,
    "notice_perch": null,
    "hook_idle": {"action": "nothing", "perch": null,
                  "explanation": "nothing: KEZ_ECHO_COMMUNE is 1"}
  })";
  EXPECT_EQ(status_json(bare_report()).dump(), nlohmann::ordered_json::parse(bare).dump());
}

class StatusHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path plugin() const { return root_.path() / "plugin"; }
  std::filesystem::path perch(std::string_view id) const {
    return home() / "kezery" / std::string(id);
  }
  HookEnvironment env() const {
    return {.home = home(), .plugin_root = plugin(), .override_version = {}, .echo_commune = false};
  }

  TempDir root_;
};

TEST_F(StatusHomeTest, reads_the_sentinel_as_hook_idle_would) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: a directory stands at the sentinel's path
    SentinelState state;
    std::optional<std::string> bytes;
    std::string recorded;
  };
  const std::string huge(kMaxSentinelBytes + 1, ' ');
  const Case cases[] = {
      {"recorded", R"({"version":"1.1.0"})", SentinelState::Recorded, R"({"version":"1.1.0"})",
       "1.1.0"},
      {"not json", "garbage\n", SentinelState::Unusable, "garbage\n", ""},
      {"not a version", R"({"version":"one"})", SentinelState::Unusable, R"({"version":"one"})",
       ""},
      {"too large", huge, SentinelState::Unusable, std::nullopt, ""},
      {"a directory", std::nullopt, SentinelState::Unreadable, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path sentinel = home() / "last-seen-version.json";
    std::filesystem::remove_all(sentinel);
    if (c.content) {
      write_text(sentinel, *c.content);
    } else {
      std::filesystem::create_directories(sentinel);
    }
    const StatusReport report = gather_status(env(), std::nullopt);
    EXPECT_EQ(report.sentinel.path, sentinel);
    EXPECT_EQ(report.sentinel.state, c.state);
    EXPECT_EQ(report.sentinel.bytes, c.bytes);
    EXPECT_EQ(report.sentinel.recorded, c.recorded);
  }
}

TEST_F(StatusHomeTest, reports_perches_spools_and_the_perch_a_notice_would_go_to) {
  using State = SpoolStatusReport::State;
  write_text(plugin() / ".claude-plugin" / "plugin.json", R"({"version":"1.2.0"})");
  write_text(home() / "last-seen-version.json", R"({"version":"1.1.0"})");
  const std::string alive_pid = std::to_string(::getpid());
  // Above any kernel's pid_max, so never a running process.
  const std::string dead_pid = "999999999";
  write_text(perch("a-stale") / "info.json",
             R"({"session_id":"s1","mode":"live","pid":)" + dead_pid + "}");
  write_text(perch("a-stale") / "ready", "");
  write_text(perch("b-live") / "info.json",
             R"({"session_id":"s1","mode":"live","pid":)" + alive_pid + "}");
  write_text(perch("b-live") / "ready", "");
  {
    const DirFd home_dir = DirFd::open_path(home(), false);
    const DirFd live = DirFd::open_path(perch("b-live"), false);
    enqueue_message(home_dir, live, kVersionChangeSender, "notice");
    enqueue_message(home_dir, live, "peer", "hello");
  }
  write_text(perch("c-broken") / "info.json", R"({"session_id":"s2"})");
  write_text(perch("c-broken") / "spool.db", std::string(200, 'x'));
  std::filesystem::create_directories(perch("d-dir") / "spool.db");

  const StatusReport report = gather_status(env(), "s1");

  EXPECT_EQ(report.home, home());
  EXPECT_TRUE(report.home_exists);
  EXPECT_EQ(report.running.text, "1.2.0");
  EXPECT_EQ(report.running.origin, VersionOrigin::Manifest);
  EXPECT_TRUE(report.running_valid);
  ASSERT_EQ(report.perches.size(), 4u);
  const auto& stale = report.perches[0];
  EXPECT_EQ(stale.id, "a-stale");
  EXPECT_EQ(stale.pid, 999999999);
  EXPECT_FALSE(stale.pid_alive);
  EXPECT_EQ(stale.spool.state, State::Missing);
  const auto& live = report.perches[1];
  EXPECT_EQ(live.id, "b-live");
  EXPECT_EQ(live.session_id, "s1");
  EXPECT_EQ(live.mode, "live");
  EXPECT_TRUE(live.ready);
  EXPECT_TRUE(live.pid_alive);
  EXPECT_EQ(live.spool.state, State::Read);
  EXPECT_EQ(live.spool.version_change_rows, 1);
  const auto& broken = report.perches[2];
  EXPECT_FALSE(broken.ready);
  EXPECT_EQ(broken.spool.state, State::Unreadable);
  EXPECT_EQ(broken.spool.error, "cannot prepare spool statement: file is not a database");
  EXPECT_EQ(report.perches[3].spool.state, State::NotAFile);
  EXPECT_EQ(report.notice_perch, "b-live");
  EXPECT_EQ(report.hook_idle,
            (IdleDecision{IdleAction::Queue,
                          "would queue a notice from 1.1.0 to 1.2.0 in perch b-live"}));

  EXPECT_EQ(gather_status(env(), "s3").hook_idle,
            (IdleDecision{IdleAction::Nothing, "nothing: no perch names session s3"}));
}

TEST_F(StatusHomeTest, a_home_not_made_yet_is_reported_and_left_unmade) {
  const StatusReport report = gather_status(env(), "s1");

  EXPECT_FALSE(report.home_exists);
  EXPECT_EQ(report.sentinel.state, SentinelState::Missing);
  EXPECT_EQ(report.hook_idle,
            (IdleDecision{IdleAction::Record, "would record 1.10.10 (first install)"}));
  EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(StatusHomeTest, fails_with_one_line_when_the_home_cannot_be_read) {
  write_text(home(), "a file where the home should be");
  std::ostringstream out;
  std::ostringstream err;

  EXPECT_EQ(run_status(env(), std::nullopt, false, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "kez status: cannot read " + home().string() + ": not a directory\n");

  std::ostringstream no_home_err;
  EXPECT_EQ(run_status(HookEnvironment{}, std::nullopt, true, out, no_home_err), 1);
  EXPECT_EQ(no_home_err.str(), "kez status: no product home (QMB_HOME and HOME are both unset)\n");
}

}  // namespace
}  // namespace kez
