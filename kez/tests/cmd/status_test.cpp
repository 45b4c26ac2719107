/*
 * Checks the status report from two sides. The first tests fill StatusReport values by hand and
 * compare the complete text and JSON renderings, so a change in wording or key order shows up. The
 * StatusHomeTest cases lay out a home and a plugin folder under a temporary directory and check
 * what gather_status reads from them, or what run_status throws. report.home.perches and
 * report.spools are parallel lists: entry i of one belongs to entry i of the other, so both must
 * be built and compared in the same order.
 */
#include "cmd/status.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "home/environment.hpp"
#include "home/sentinel_file.hpp"
#include "home/spool.hpp"
#include "printers.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

// Takes ready before pid and alive, which differs from the field order, so the two bools are easy
// to swap at a call. The snapshot's own spool field stays Missing for each perch, even for one
// whose rendered line shows rows: the renderings take the spool state from report.spools instead.
PerchSnapshot perch(std::string id, bool info_usable, std::optional<std::string> session,
                    std::optional<std::string> mode, bool ready, std::optional<std::int64_t> pid,
                    bool alive) {
  return {.id = std::move(id),
          .info_usable = info_usable,
          .session_id = std::move(session),
          .mode = std::move(mode),
          .pid = pid,
          .pid_alive = alive,
          .ready = ready,
          .spool = SpoolPresence::Missing,
          .pid_start = std::nullopt};
}

// The defaults fit the states that carry no data. Rows mean something for Read and error for
// Unreadable; for the other states the JSON expectations show null, not 0 or an empty string.
SpoolCount spool(SpoolCount::State state, std::int64_t rows = 0, std::string error = {}) {
  return {.state = state, .version_change_rows = rows, .error = std::move(error)};
}

// Every kind of perch and spool, an upgrade due and a session that has a perch.
StatusReport busy_report() {
  using State = SpoolCount::State;
  StatusReport report;
  report.home.path = "/h";
  report.home.exists = true;
  // text is the version the sentinel records and bytes is the raw content it was read from. The
  // renderings show both, so they are set apart here and must agree with each other.
  report.home.sentinel = {.status = SentinelStatus::Recorded,
                          .text = "1.1.0",
                          .version = parse_semver("1.1.0"),
                          .problem = {},
                          .bytes = R"({"version":"1.1.0"})"};
  report.plugin_root = "/p";
  report.running = running_version_from(VersionOrigin::Manifest, "1.2.0");
  // Each perch brings a different mix. "live" and "old" both name s1, yet one perch is to be named
  // for the notice; the id "odd\n" holds a real newline that the text must escape to stay on one
  // line; "empty" is ready with neither session nor pid.
  report.home.perches = {
      perch("live", true, "s1", "live", true, 4242, true),
      perch("odd\n", false, std::nullopt, std::nullopt, false, std::nullopt, false),
      perch("old", true, "s1", std::nullopt, false, 99, false),
      perch("empty", true, std::nullopt, "listen", true, std::nullopt, false),
  };
  // Matched to the perches by position: live has one row, odd is not a file, old cannot be read,
  // empty has no spool. Reordering one list without the other gives the states to the wrong
  // perches.
  report.spools = {spool(State::Read, 1), spool(State::NotAFile),
                   spool(State::Unreadable, 0, "file is not a database"), spool(State::Missing)};
  report.request.session = "s1";
  // The decision is written out by hand, so the rendering tests check that it is passed on as
  // given; how it is reached is checked through gather_status further down.
  report.hook_idle = {.action = IdleAction::Queue,
                      .perch = "live",
                      .from = parse_semver("1.1.0"),
                      .reason = "would queue a notice from 1.1.0 to 1.2.0 in perch live",
                      .trouble = false};
  // The outer braces fill the optional and the inner ones the list. bare_report leaves the
  // optional unset, which JSON renders as null and the text leaves out.
  report.plugin_problems = {{"/p/CHANGELOG.md: no heading for 1.2.0"}};
  return report;
}

// A home not made yet, an override that is no version, no session.
StatusReport bare_report() {
  StatusReport report;
  report.home.path = "/h";
  report.home.exists = false;
  report.home.sentinel.status = SentinelStatus::Unreadable;
  // "1.2" lacks the patch number, so parsing fails, but the text is kept: the report must be able
  // to quote the bad value next to its source.
  report.running = running_version_from(VersionOrigin::Override, "1.2");
  report.request.echo_commune = true;
  report.hook_idle = {.action = IdleAction::StandAside,
                      .perch = std::nullopt,
                      .from = std::nullopt,
                      .reason = "nothing: KEZ_ECHO_COMMUNE is 1",
                      .trouble = false};
  return report;
}

// The paths the report joins from its folders, with this system's separator
// ("/h/last-seen-version.json" on POSIX systems, "/h\\last-seen-version.json" on Windows).
std::string sentinel_path() {
  // Joining through std::filesystem::path puts in the system's own separator, so one expectation
  // serves each platform.
  return (std::filesystem::path("/h") / "last-seen-version.json").string();
}
std::string plugin_json_path() {
  return (std::filesystem::path("/p") / ".claude-plugin" / "plugin.json").string();
}

// Compares the whole text, so a missing, extra or moved line fails. It also pins the escaping: the
// sentinel's bytes are quoted with their inner quotes escaped, and the newline in the perch id
// comes out as a backslash and an n. A single row takes the singular "row".
TEST(status, renders_every_part_of_the_report_for_people) {
  EXPECT_EQ(
      render_status_text(busy_report()),
      "home: /h\n"
      "running version: 1.2.0 (from " +
          plugin_json_path() +
          ")\n"
          "plugin problems: 1\n"
          "  /p/CHANGELOG.md: no heading for 1.2.0\n"
          "sentinel: " +
          sentinel_path() +
          "\n"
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

  // The bare report shows which lines depend on the data: the plugin problems and the sentinel's
  // bytes are unset and get no line, while KEZ_ECHO_COMMUNE gets one because it is set. Without a
  // session, the notice line tells the user how to ask for one.
  EXPECT_EQ(render_status_text(bare_report()),
            "home: /h (does not exist yet)\n"
            "running version: \"1.2\" (from QMB_OVERRIDE_PKG_VERSION; not a valid semver "
            "version)\n"
            "KEZ_ECHO_COMMUNE: 1\n"
            "sentinel: " +
                sentinel_path() +
                "\n"
                "  reads as: cannot be read\n"
                "perches: 0\n"
                "notice perch: pass --session ID to see which perch a notice for ID would go to\n"
                "hook-idle: nothing: KEZ_ECHO_COMMUNE is 1\n");
}

// Both sides are compared as dumped text. ordered_json keeps keys in insertion order, so a key
// that moves fails the test just as a renamed one does.
TEST(status, json_layout_keeps_every_key_in_order) {
  const std::string busy = R"({
    "schema": 1,
    "home": "/h",
    "home_exists": true,
    "plugin_root": "/p",
    "running_version": {"text": "1.2.0", "valid": true, "source": "plugin.json", "problem": null},
    "echo_commune": false,
    "sentinel": {"path": "/h/last-seen-version.json", "state": "recorded",
                 "bytes": "{\"version\":\"1.1.0\"}", "version": "1.1.0", "kept_aside": null},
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
                  "explanation": "would queue a notice from 1.1.0 to 1.2.0 in perch live"},
    "plugin_problems": ["/p/CHANGELOG.md: no heading for 1.2.0"]
  })";
  // Parsing and dumping the literal drops its whitespace, which leaves it free to be laid out for
  // reading.
  nlohmann::ordered_json busy_json = nlohmann::ordered_json::parse(busy);
  // The literal holds the POSIX form of the path. Assigning to a key that exists replaces the
  // value and keeps its position, so the order under test is not disturbed.
  busy_json["sentinel"]["path"] = sentinel_path();
  EXPECT_EQ(status_json(busy_report()).dump(), busy_json.dump());

  // Pins how absence is spelt: an empty perch list is [], whereas an unset plugin root, session,
  // notice perch or problem list is null. The key itself stays in each case.
  const std::string bare = R"({
    "schema": 1,
    "home": "/h",
    "home_exists": false,
    "plugin_root": null,
    "running_version": {"text": "1.2", "valid": false, "source": "override",
                        "problem": "running version \"1.2\" from QMB_OVERRIDE_PKG_VERSION is not a valid semver version"},
    "echo_commune": true,
    "sentinel": {"path": "/h/last-seen-version.json", "state": "unreadable", "bytes": null,
                 "version": null, "kept_aside": null},
    "perches": [],
    "session": null,
    "notice_perch": null,
    "hook_idle": {"action": "nothing", "perch": null,
                  "explanation": "nothing: KEZ_ECHO_COMMUNE is 1"},
    "plugin_problems": null
  })";
  nlohmann::ordered_json bare_json = nlohmann::ordered_json::parse(bare);
  bare_json["sentinel"]["path"] = sentinel_path();
  EXPECT_EQ(status_json(bare_report()).dump(), bare_json.dump());
}

// Gives each test a fresh root with paths for a home and a plugin folder below it. Neither folder
// exists until a test creates it, which the tests for a missing home and an unreadable home rely
// on.
class StatusHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path plugin() const { return root_.path() / "plugin"; }
  // Inside the fixture's tests this hides the namespace-level perch() that builds snapshots, so
  // there perch("x") is a path. spool() still means the builder.
  std::filesystem::path perch(std::string_view id) const {
    return home() / "kezery" / std::string(id);
  }
  // Returns a new value at each call, so a test can change its copy without touching the next one.
  // With the override empty, the version comes from the plugin's manifest.
  HookEnvironment env() const {
    return {.home = home(), .plugin_root = plugin(), .override_version = {}, .echo_commune = false};
  }

  TempDir root_;
};

// Separates three outcomes: a usable version is Recorded, content that was reached but holds no
// version is Unusable, and a path that cannot be read as a file is Unreadable. Content that is
// merely wrong is still reported in bytes.
TEST_F(StatusHomeTest, reads_the_sentinel_as_hook_idle_would) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: a directory stands at the sentinel's path
    SentinelStatus state;
    std::optional<std::string> bytes;
    std::string recorded;
  };
  // One byte over the limit, the smallest size that must be refused. The case expects no bytes at
  // all, not a shortened copy.
  const std::string huge(kMaxSentinelBytes + 1, ' ');
  const Case cases[] = {
      {"recorded", R"({"version":"1.1.0"})", SentinelStatus::Recorded, R"({"version":"1.1.0"})",
       "1.1.0"},
      {"not json", "garbage\n", SentinelStatus::Unusable, "garbage\n", ""},
      {"not a version", R"({"version":"one"})", SentinelStatus::Unusable, R"({"version":"one"})",
       ""},
      {"too large", huge, SentinelStatus::Unusable, std::nullopt, ""},
      {"a directory", std::nullopt, SentinelStatus::Unreadable, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path sentinel = home() / "last-seen-version.json";
    // The cases share one home, so the file of the case before must go first: create_directories
    // would fail on a regular file standing at that path.
    std::filesystem::remove_all(sentinel);
    if (c.content) {
      write_text(sentinel, *c.content);
    } else {
      std::filesystem::create_directories(sentinel);
    }
    const StatusReport report = gather_status(env(), std::nullopt);
    EXPECT_EQ(report.home.sentinel.status, c.state);
    EXPECT_EQ(report.home.sentinel.bytes, c.bytes);
    EXPECT_EQ(report.home.sentinel.text, c.recorded);
  }
}

// Builds four perches that differ in pid, ready file and spool, then checks the snapshots, the
// spool counts and the choice of perch in one report. The ids start with a to d so that the
// expected order, which the checks below index by position, is easy to follow.
TEST_F(StatusHomeTest, reports_perches_spools_and_the_perch_a_notice_would_go_to) {
  using State = SpoolCount::State;
  write_text(plugin() / ".claude-plugin" / "plugin.json", R"({"version":"1.2.0"})");
  write_text(home() / "last-seen-version.json", R"({"version":"1.1.0"})");
  const std::string alive_pid = std::to_string(kez::testing::own_process_id());
  // Above any kernel's pid_max, so never a running process.
  const std::string dead_pid = "999999999";
  // a-stale names the same session as b-live, is ready and comes first in the list; its dead pid
  // is what has to rule it out.
  write_text(perch("a-stale") / "info.json",
             R"({"session_id":"s1","mode":"live","pid":)" + dead_pid + "}");
  write_text(perch("a-stale") / "ready", "");
  write_text(perch("b-live") / "info.json",
             R"({"session_id":"s1","mode":"live","pid":)" + alive_pid + "}");
  write_text(perch("b-live") / "ready", "");
  {
    // The block closes both directory handles before gather_status looks at the home.
    const DirFd home_dir = DirFd::open_path(home(), false);
    const DirFd live = DirFd::open_path(perch("b-live"), false);
    enqueue_message(home_dir, live, kVersionChangeSender, "notice");
    // A message from another sender lies in the same spool, so the expected count of 1 shows that
    // rows are counted by sender: 2 rows in the table, 1 version-change row in the report.
    enqueue_message(home_dir, live, "peer", "hello");
  }
  write_text(perch("c-broken") / "info.json", R"({"session_id":"s2"})");
  // Plain text where a database is expected. SQLite accepts the open and complains when a
  // statement is prepared, which is why the expected error speaks of preparing.
  write_text(perch("c-broken") / "spool.db", std::string(200, 'x'));
  // A directory at the spool's path must be reported as NotAFile, apart from both a missing spool
  // and a broken one. The perch has no info.json either and is still listed.
  std::filesystem::create_directories(perch("d-dir") / "spool.db");

  const StatusReport report = gather_status(env(), "s1");

  EXPECT_EQ(report.home.path, home());
  EXPECT_TRUE(report.home.exists);
  EXPECT_EQ(report.running, running_version_from(VersionOrigin::Manifest, "1.2.0"));
  const std::vector<PerchSnapshot>& perches = report.home.perches;
  // ASSERT ends the test here on a wrong size, since the lines below index the vector without
  // checking.
  ASSERT_EQ(perches.size(), 4u);
  EXPECT_EQ(perches[0].id, "a-stale");
  EXPECT_EQ(perches[0].pid, 999999999);
  EXPECT_FALSE(perches[0].pid_alive);
  EXPECT_EQ(perches[1].id, "b-live");
  EXPECT_EQ(perches[1].session_id, "s1");
  EXPECT_EQ(perches[1].mode, "live");
  EXPECT_TRUE(perches[1].ready);
  EXPECT_TRUE(perches[1].pid_alive);
  EXPECT_FALSE(perches[2].ready);
  // The parentheses around the vector are needed: without them the preprocessor would split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(
      report.spools,
      (std::vector<SpoolCount>{
          spool(State::Missing), spool(State::Read, 1),
          spool(State::Unreadable, 0, "cannot prepare spool statement: file is not a database"),
          spool(State::NotAFile)}));
  EXPECT_EQ(report.hook_idle.action, IdleAction::Queue);
  EXPECT_EQ(report.hook_idle.perch, "b-live");
  EXPECT_EQ(report.hook_idle.reason, "would queue a notice from 1.1.0 to 1.2.0 in perch b-live");

  // The same home asked about a session that no perch names: the decision turns to Nothing
  // although a newer version is running.
  const IdleDecision none = gather_status(env(), "s3").hook_idle;
  EXPECT_EQ(none.action, IdleAction::Nothing);
  EXPECT_EQ(none.reason, "nothing: no perch names session s3");
}

// The manifest has no name and the changelog uses a heading form kez skips, so two faults yield
// three problems: the missing name, the skipped heading with its line number, and the absent
// heading for 1.2.0 that follows. The order of the list is part of the expectation.
TEST_F(StatusHomeTest, names_the_plugins_problems_as_release_check_does) {
  const std::string manifest = (plugin() / ".claude-plugin" / "plugin.json").string();
  const std::string changelog = (plugin() / "CHANGELOG.md").string();
  write_text(plugin() / ".claude-plugin" / "plugin.json", R"({"version":"1.2.0"})");
  write_text(plugin() / "CHANGELOG.md", "## v1.1.0 (2026-05-04)\n");
  EXPECT_EQ(gather_status(env(), std::nullopt).plugin_problems,
            (std::vector<std::string>{
                manifest + " has no \"name\" string",
                changelog + ":1: kez skips \"## v1.1.0 (2026-05-04)\": a release heading reads "
                            "\"## [VERSION] - YYYY-MM-DD\"",
                changelog + ": no heading for 1.2.0, the manifest's version; kez reads \"## "
                            "[1.2.0] - YYYY-MM-DD\""}));

  // An override stands in for the manifest: the changelog is judged for it.
  HookEnvironment overridden = env();
  overridden.override_version = "1.1.0";
  write_text(plugin() / "CHANGELOG.md", "## [1.1.0] - 2026-05-04\n");
  // An empty list means the plugin was checked and nothing was found. The manifest still lacks a
  // name here, but with an override that is not reported.
  EXPECT_EQ(gather_status(overridden, std::nullopt).plugin_problems, std::vector<std::string>{});

  HookEnvironment rootless = env();
  // Without a plugin root there is nothing to check, and the result is nullopt, which differs from
  // the empty list above.
  rootless.plugin_root.reset();
  EXPECT_EQ(gather_status(rootless, std::nullopt).plugin_problems, std::nullopt);
}

// Asking for the status must not change what it reports on. Just the plugin folder is written
// here, so the home is absent; the decision says what would be recorded, and the last check shows
// that no folder was made on the way.
TEST_F(StatusHomeTest, a_home_not_made_yet_is_reported_and_left_unmade) {
  write_text(plugin() / ".claude-plugin" / "plugin.json", R"({"version":"1.10.10"})");
  const StatusReport report = gather_status(env(), "s1");

  EXPECT_FALSE(report.home.exists);
  EXPECT_EQ(report.home.sentinel.status, SentinelStatus::Missing);
  EXPECT_EQ(report.hook_idle.action, IdleAction::Record);
  EXPECT_EQ(report.hook_idle.reason, "would record 1.10.10 (first install)");
  EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(StatusHomeTest, throws_when_the_home_cannot_be_read) {
  // A regular file at the home's path exists but cannot be opened as a directory, so this must be
  // an error and not the "does not exist yet" report.
  write_text(home(), "a file where the home should be");
  std::ostringstream out;

  EXPECT_THROW_MSG(run_status(env(), std::nullopt, false, out), std::system_error,
                   home().string() + " is not a directory: Not a directory");
  // A default HookEnvironment has no home at all. That is a separate failure with its own message,
  // and the bool is flipped so that both values of it meet a failure.
  EXPECT_THROW_MSG(run_status(HookEnvironment{}, std::nullopt, true, out), std::runtime_error,
                   no_product_home_message());
  // Both failures must come before the first output, so that a reader of the stream does not get
  // half a report.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kez
