// `kez status` promises to decide as `kez hook-idle` does. Each home of the
// table is shown to status, then stopped in by hook-idle, and what hook-idle
// left behind is held against what status foretold.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../platform_support.hpp"
#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// Above any kernel's pid_max, so never a running process.
constexpr std::int64_t kDeadPid = 999'999'999;

// Describes a perch to plant. The tie cases differ by id, ready and pid alone, so the defaults
// give a ready perch of session "s" that says nothing of a pid.
struct PerchSpec {
  std::string id;
  std::string session = "s";
  bool ready = true;
  std::optional<std::int64_t> pid;  // nullopt: no pid member
};

// Makes no spool, so a perch planted here has no entry in Traces::rows until something creates its
// spool.db.
void add_perch(const KezHome& home, const PerchSpec& perch) {
  nlohmann::json info{{"session_id", perch.session}, {"mode", "listen"}};
  // Without a pid the member is left out rather than written as null.
  if (perch.pid) {
    info["pid"] = *perch.pid;
  }
  write_text(home.perch_dir(perch.id) / "info.json", info.dump());
  if (perch.ready) {
    write_text(home.perch_dir(perch.id) / "ready", "");
  }
}

// The test process outlives the kez runs it waits for, so its pid names a running process
// throughout, the counterpart of kDeadPid.
std::int64_t own_pid() {
  return own_process_id();
}

// What hook-idle may change, and status's foretelling is held against.
struct Traces {
  std::optional<std::string> sentinel;
  std::map<std::string, std::size_t> rows;  // by perch id, for real perches with a spool

  // A perch without a spool has no key in rows, so it differs from one whose spool holds 0 rows.
  friend bool operator==(const Traces&, const Traces&) = default;
};

Traces traces_of(const KezHome& home) {
  Traces traces;
  // symlink_status does not follow links: a sentinel that is missing, a directory or a symlink
  // reads as none.
  if (fs::is_regular_file(fs::symlink_status(home.sentinel()))) {
    traces.sentinel = read_text(home.sentinel());
  }
  std::error_code error;
  // If kezery is missing, the constructor sets error and the loop is skipped, leaving rows empty
  // instead of throwing. If kezery is itself a symlink, the iterator goes through it, so a row
  // queued behind the link is still counted.
  for (fs::directory_iterator it(home.home() / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path spool = it->path() / "spool.db";
    if (it->symlink_status().type() == fs::file_type::directory &&
        fs::is_regular_file(fs::symlink_status(spool))) {
      // Counts rows without comparing their text, so a notice replaced by another would go
      // unnoticed here.
      traces.rows[it->path().filename().string()] = read_spool(spool).size();
    }
  }
  return traces;
}

std::string describe(const Traces& traces) {
  std::ostringstream text;
  text << "sentinel " << (traces.sentinel ? "\"" + *traces.sentinel + "\"" : "none") << "; rows";
  for (const auto& [perch, rows] : traces.rows) {
    text << " " << perch << "=" << rows;
  }
  return text.str();
}

// Every entry under the home, for a failure message.
std::string listing(const KezHome& home) {
  std::ostringstream text;
  std::error_code error;
  for (fs::recursive_directory_iterator it(home.home(), error), end; !error && it != end;
       it.increment(error)) {
    text << "  " << fs::relative(it->path(), home.home()).string();
    // Asked before is_directory, which follows links and would show a link to a folder as a plain
    // folder.
    if (it->is_symlink()) {
      text << " (symlink)";
    } else if (it->is_directory()) {
      text << "/";
    }
    text << "\n";
  }
  return text.str();
}

// homes() fills the members by position, so a new member belongs at the end or every row must
// change.
struct HomeCase {
  std::string name;
  std::function<void(const KezHome&)> make;
  std::string_view running = kNewVersion;  // empty: no override
  std::string_view session = "s";
  std::string foretold;  // the action status must name
};

void serve(const KezHome& home, const std::vector<PerchSpec>& perches) {
  for (const PerchSpec& perch : perches) {
    add_perch(home, perch);
  }
}

std::vector<HomeCase> homes() {
  // Returns a maker that owns its perches, because it runs after homes() has returned.
  const auto upgrade = [](std::vector<PerchSpec> perches) {
    return [perches = std::move(perches)](const KezHome& home) {
      home.record(kOldVersion);
      serve(home, perches);
    };
  };
  // The sentinel stays at the old version while a second file beside it holds the given one. That
  // version decides the outcome: the new one gives "catch-up", 1.11.0 gives "nothing" and the old
  // one gives "queue".
  const auto kept_aside = [](std::string_view version) {
    return [version = std::string(version)](const KezHome& home) {
      home.record(kOldVersion);
      serve(home, {{.id = "p"}});
      write_text(home.home() / ".last-seen-version.json.kez-queued", recorded(version));
    };
  };
  const auto kezery_a_symlink = [](bool with_sentinel) {
    return [with_sentinel](const KezHome& home) {
      if (with_sentinel) {
        home.record(kOldVersion);
      }
      // The perch behind the link matches session "s", so the link itself is what sets this home
      // apart from a plain upgrade.
      const fs::path real = home.root() / "real-kezery";
      write_text(real / "p" / "info.json", R"({"session_id":"s"})");
      ASSERT_TRUE(plant_symlink(real, home.home() / "kezery", true));
    };
  };
  // The table names the action but not the perch. In the tie cases, status's own choice of perch
  // is held against the spool that gained the row.
  return {
      {"upgrade", upgrade({{.id = "p"}}), kNewVersion, "s", "queue"},
      {"first install", [](const KezHome& home) { serve(home, {{.id = "p"}}); }, kNewVersion, "s",
       "record"},
      {"home not made yet", [](const KezHome& home) { fs::remove_all(home.home()); }, kNewVersion,
       "s", "record"},
      {"equal", [](const KezHome& home) { home.record(kNewVersion); }, kNewVersion, "s", "nothing"},
      {"older running", upgrade({{.id = "p"}}), "1.10.8", "s", "nothing"},
      {"unusable sentinel",
       [](const KezHome& home) { write_text(home.sentinel(), R"({"version":"one"})"); },
       kNewVersion, "s", "record"},
      {"sentinel a directory", [](const KezHome& home) { fs::create_directories(home.sentinel()); },
       kNewVersion, "s", "nothing"},
      {"no perch for the session", upgrade({{.id = "p", .session = "other"}}), kNewVersion, "s",
       "nothing"},
      {"stop without a session", upgrade({{.id = "p"}}), kNewVersion, "", "nothing"},
      {"kept aside, notice queued",
       [kept_aside](const KezHome& home) {
         // The notice queued next is already part of the traces taken before the runs, so a
         // catch-up that queued it again would show as an extra row.
         kept_aside(kNewVersion)(home);
         home.queue("p", "version-change", "the notice an earlier stop queued");
       },
       kNewVersion, "s", "catch-up"},
      {"kept aside, drained by the listener", kept_aside(kNewVersion), kNewVersion, "s",
       "catch-up"},
      {"kept aside, newer than running", kept_aside("1.11.0"), kNewVersion, "s", "nothing"},
      {"kept aside, stale", kept_aside(kOldVersion), kNewVersion, "s", "queue"},
      {"kezery a symlink", kezery_a_symlink(true), kNewVersion, "s", "nothing"},
      {"kezery a symlink, first install", kezery_a_symlink(false), kNewVersion, "s", "record"},
      {"a perch that is a symlink",
       [](const KezHome& home) {
         home.record(kOldVersion);
         write_text(home.root() / "elsewhere" / "info.json", R"({"session_id":"s"})");
         // The link needs its parent folder, which nothing has made yet in this home.
         fs::create_directories(home.home() / "kezery");
         ASSERT_TRUE(plant_symlink(home.root() / "elsewhere", home.perch_dir("p"), true));
       },
       kNewVersion, "s", "nothing"},
      {"tie among live perches",
       upgrade({{.id = "c", .pid = own_pid()}, {.id = "b", .pid = own_pid()}}), kNewVersion, "s",
       "queue"},
      {"tie between a live perch and one without pid",
       upgrade({{.id = "c", .pid = own_pid()}, {.id = "b"}}), kNewVersion, "s", "queue"},
      {"a perch without pid beats a gone one", upgrade({{.id = "a", .pid = kDeadPid}, {.id = "b"}}),
       kNewVersion, "s", "queue"},
      {"tie among ready perches whose listener is gone",
       upgrade({{.id = "c", .pid = kDeadPid},
                {.id = "b", .pid = kDeadPid},
                {.id = "a", .ready = false}}),
       kNewVersion, "s", "queue"},
      {"tie among perches not ready",
       upgrade({{.id = "c", .ready = false}, {.id = "b", .ready = false, .pid = own_pid()}}),
       kNewVersion, "s", "queue"},
      {"broken info.json beside a good one",
       [](const KezHome& home) {
         home.record(kOldVersion);
         // The unreadable perch sorts ahead of the good one, and a queue is still expected.
         write_text(home.perch_dir("a") / "info.json", "{not json");
         serve(home, {{.id = "b"}});
       },
       kNewVersion, "s", "queue"},
      {"manifest version",
       [](const KezHome& home) {
         home.record(kOldVersion);
         serve(home, {{.id = "p"}});
         // With no override the running version has to come from this manifest. The test then
         // expects kNewVersion in the sentinel, so the two must stay equal.
         write_text(home.plugin() / ".claude-plugin" / "plugin.json", R"({"version":"1.10.10"})");
       },
       "", "s", "queue"},
      {"no running version", upgrade({{.id = "p"}}), "", "s", "nothing"},
      {"running version not valid", upgrade({{.id = "p"}}), "v1.10.10", "s", "nothing"},
  };
}

TEST(decision_agreement, status_foretells_what_hook_idle_does) {
  for (const HomeCase& c : homes()) {
    SCOPED_TRACE(c.name);
    const KezHome home;
    c.make(home);
    KezRun stop = home.hook_idle(c.session, c.running);
    if (c.session.empty()) {
      stop.input = "{}";
    }
    // Copied from the stop, so both commands run with the same environment and version override;
    // just the arguments and input differ.
    KezRun status = stop;
    // A payload without a session is a stop of the session "".
    status.args = {"status", "--json", "--session", std::string(c.session)};
    status.input.clear();

    // Taken ahead of status as well as the stop, so a trace left by status can also show up as a
    // difference at the end.
    const Traces before = traces_of(home);
    const KezResult shown = run_kez(status);
    // Has to be listed before the stop, which may change the home.
    const std::string home_before = listing(home);
    const KezResult stopped = run_kez(stop);
    const Traces after = traces_of(home);
    const std::string context = "home before:\n" + home_before + "status: " + shown.describe() +
                                "\nstatus said: " + shown.out +
                                "\nhook-idle: " + stopped.describe() +
                                "\nbefore: " + describe(before) + "\nafter: " + describe(after);

    // A failed ASSERT ends the whole test and skips the homes left in the table, while the EXPECTs
    // below let the loop go on.
    ASSERT_EQ(shown.exit_code, 0) << context;
    ASSERT_TRUE(kept_hook_promises(stopped)) << context;
    const nlohmann::json foretold = nlohmann::json::parse(shown.out);
    const std::string action = foretold["hook_idle"]["action"];
    EXPECT_EQ(action, c.foretold) << context;

    // Built from the action status named, not the table's, so agreement is checked even where the
    // table is wrong. For "upgrade", the old sentinel and no rows become the new sentinel and p=1;
    // "nothing" leaves the traces as they were.
    Traces expected = before;
    if (action == "record" || action == "catch-up" || action == "queue") {
      expected.sentinel = recorded(c.running.empty() ? kNewVersion : c.running);
    }
    if (action == "queue") {
      const std::string perch = foretold["hook_idle"]["perch"];
      // A perch without a spool has no key yet; operator[] starts it at 0, so the first notice
      // gives 1.
      ++expected.rows[perch];
    }
    EXPECT_EQ(after, expected) << context;
  }
}

}  // namespace
}  // namespace kez::testing
