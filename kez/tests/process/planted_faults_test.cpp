// Faults that were planted in kez one at a time and that no test caught:
// each test here fails with its fault in place.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path kept_aside(const KezHome& home) {
  return home.home() / ".last-seen-version.json.kez-queued";
}

// A kept-aside sentinel stands only until the sentinel catches up: once it
// has, a rollback and the same upgrade again are news to announce again.
TEST(planted_faults, a_caught_up_kept_aside_sentinel_does_not_hide_a_later_upgrade) {
  struct Step {
    std::string name;
    bool remind;  // version-remind version; otherwise a stop running version
    std::string_view version;
    std::size_t rows;  // version-change rows in the spool afterwards
    std::string_view recorded;
    bool kept_aside_left;
  };
  const Step steps[] = {
      {"the stop after the one that kept the sentinel aside", false, kNewVersion, 1, kNewVersion,
       false},
      {"the same version again", false, kNewVersion, 1, kNewVersion, false},
      {"rollback", true, kOldVersion, 1, kOldVersion, false},
      {"the upgrade again", false, kNewVersion, 2, kNewVersion, false},
  };
  const KezHome home;
  home.add_perch("p", "s");
  home.record(kOldVersion);
  // What a stop leaves when it queued the notice and could not replace the
  // sentinel.
  home.queue("p", "version-change", "the notice for 1.10.10");
  write_text(kept_aside(home), recorded(kNewVersion));

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const KezResult result = run_kez(step.remind ? home.version_remind(step.version)
                                                 : home.hook_idle("s", step.version));
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_spool(home.spool("p")).size(), step.rows);
    EXPECT_EQ(read_text(home.sentinel()), recorded(step.recorded));
    EXPECT_EQ(fs::exists(kept_aside(home)), step.kept_aside_left);
  }
}

// Only "1" means kez runs inside a companion; anything else must not keep
// the notice from going out.
TEST(planted_faults, only_kez_echo_commune_1_stands_aside) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool stands_aside;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},  {"true", false}, {"yes", false},
      {"1 ", false},         {" 1", false}, {"01", false}, {"11", false},   {"1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    const KezHome home;
    home.add_perch("p", "s");
    home.record(kOldVersion);
    KezRun stop = home.hook_idle("s", kNewVersion);
    if (c.value) {
      stop.env["KEZ_ECHO_COMMUNE"] = *c.value;
    }

    EXPECT_TRUE(kept_hook_promises(run_kez(stop)));

    EXPECT_EQ(read_text(home.sentinel()), recorded(c.stands_aside ? kOldVersion : kNewVersion));
    EXPECT_EQ(home.total_rows(), c.stands_aside ? 0u : 1u);
  }
}

// A listener may hold its spool for a moment while it drains it; a stop in
// that moment waits for it and still queues the notice.
TEST(planted_faults, a_spool_held_for_a_moment_still_gets_the_notice) {
  for (const auto hold : {50ms, 300ms, 800ms}) {
    SCOPED_TRACE(std::to_string(hold.count()) + " ms");
    const KezHome home;
    home.add_perch("p", "s");
    home.record(kOldVersion);
    home.queue("p", "peer", "an earlier message");
    const Database db = open_database(home.spool("p"), SQLITE_OPEN_READWRITE);
    ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread listener([&db, hold] {
      std::this_thread::sleep_for(hold);
      sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    });

    const KezResult result = run_kez(home.hook_idle("s", kNewVersion));
    listener.join();

    EXPECT_TRUE(kept_hook_promises(result));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_spool(home.spool("p")).size(), 2u);
    EXPECT_EQ(read_text(home.sentinel()), recorded(kNewVersion));
  }
}

}  // namespace
}  // namespace kez::testing
