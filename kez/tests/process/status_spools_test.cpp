#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <iostream>
#include <map>

#include "../platform_support.hpp"
#include "kez_home.hpp"
#include "tree_state.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

KezRun status_run(const KezHome& home) {
  KezRun run;
  run.args = {"status"};
  run.env = {{"HOME", home.root().string()},
             {"QMB_HOME", home.home().string()},
             {"CLAUDE_PLUGIN_ROOT", home.plugin().string()},
             {"QMB_OVERRIDE_PKG_VERSION", std::string(kNewVersion)}};
  return run;
}

void run_sql(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

void plant_fifo(const fs::path& path) {
  ASSERT_TRUE(make_fifo(path)) << path;
}

struct Case {
  std::string name;
  // Prepares perch "main" (its spool holds two notices); may keep connections open in held.
  std::function<void(const KezHome&, std::vector<Database>& held)> plant;
  std::string spool;         // what the line of perch "main" says of its spool
  bool plants_fifo = false;  // left out where folders hold no FIFOs
};

// kez status reads every spool read-only: it writes no file (no journal, WAL
// or shared-memory file either), blocks on no FIFO, and a spool it cannot
// read is named as such.
TEST(status_spools, status_reads_every_spool_without_writing_or_blocking) {
  const auto wal = [](const KezHome& h) {
    run_sql(open_database(h.spool("main"), SQLITE_OPEN_READWRITE).get(), "PRAGMA journal_mode=WAL");
  };
  const Case cases[] = {
      {"a spool in rollback mode", nullptr, "2 version-change rows"},
      {"a WAL spool closed cleanly, without -wal and -shm",
       [wal](const KezHome& h, std::vector<Database>&) { wal(h); }, "2 version-change rows"},
      {"a WAL spool held open by a listener, with an uncheckpointed row",
       [wal](const KezHome& h, std::vector<Database>& held) {
         wal(h);
         held.push_back(open_database(h.spool("main"), SQLITE_OPEN_READWRITE));
         run_sql(held.back().get(), "PRAGMA wal_autocheckpoint=0");
         run_sql(held.back().get(),
                 "INSERT INTO messages (from_id, body) VALUES ('version-change', 'third')");
       },
       "3 version-change rows"},
      {"spool.db-journal a FIFO",
       [](const KezHome& h, std::vector<Database>&) {
         plant_fifo(h.perch_dir("main") / "spool.db-journal");
       },
       "spool cannot be read: cannot prepare spool statement: attempt to write a readonly "
       "database",
       true},
      {"spool.db-wal a FIFO, the spool in WAL mode",
       [wal](const KezHome& h, std::vector<Database>&) {
         wal(h);
         plant_fifo(h.perch_dir("main") / "spool.db-wal");
       },
       "spool cannot be read: cannot prepare spool statement: unable to open database file", true},
      // SQLite opens the shared-memory file by name itself, read-only for status.
      {"spool.db-shm a FIFO, beside a listener's uncheckpointed WAL",
       [wal](const KezHome& h, std::vector<Database>& held) {
         wal(h);
         held.push_back(open_database(h.spool("main"), SQLITE_OPEN_READWRITE));
         run_sql(held.back().get(), "PRAGMA wal_autocheckpoint=0");
         run_sql(held.back().get(),
                 "INSERT INTO messages (from_id, body) VALUES ('version-change', 'third')");
         fs::remove(h.perch_dir("main") / "spool.db-shm");
         plant_fifo(h.perch_dir("main") / "spool.db-shm");
       },
       "spool cannot be read: cannot prepare spool statement: unable to open database file", true},
  };
  for (const Case& c : cases) {
    if (c.plants_fifo && !kFoldersHoldFifos) {
      std::cout << fmt::format("status_spools: {}: left out: this system's folders hold no FIFOs\n",
                               c.name);
      continue;
    }
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session");
    home.queue("main", "version-change", "first");
    home.queue("main", "version-change", "second");
    std::vector<Database> held;
    if (c.plant) {
      c.plant(home, held);
    }
    const auto before = tree_state(home.home());

    const KezResult result = run_kez(status_run(home));

    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_NE(result.out.find("  main: session \"session\", mode \"listen\", not ready, no pid, " +
                              c.spool + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(tree_state(home.home()), before) << "status changed the home";
    std::cout << fmt::format("status_spools: {}: {} ms\n", c.name, result.duration.count() / 1000);
  }
}

// However many spools are locked, status answers within its overall bound
// and names each one it could not read.
TEST(status_spools, status_names_every_locked_spool_and_ends_in_its_bound) {
  KezHome home;
  std::vector<Database> held;
  constexpr int kLocked = 8;
  for (int i = 0; i < kLocked; ++i) {
    const std::string id = fmt::format("p{}", i);
    home.add_perch(id, id);
    home.queue(id, "version-change", "first");
    held.push_back(open_database(home.spool(id), SQLITE_OPEN_READWRITE));
    // An exclusive WAL writer keeps every reader out, for as long as it lives.
    run_sql(held.back().get(), "PRAGMA locking_mode=EXCLUSIVE");
    run_sql(held.back().get(), "PRAGMA journal_mode=WAL");
    run_sql(held.back().get(), "INSERT INTO messages (from_id, body) VALUES ('x', 'y')");
  }

  const KezResult result = run_kez(status_run(home));

  EXPECT_EQ(result.exit_code, 0) << result.describe();
  for (int i = 0; i < kLocked; ++i) {
    const std::string line = fmt::format("  p{}: ", i);
    const std::size_t at = result.out.find(line);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string text = result.out.substr(at, result.out.find('\n', at) - at);
    EXPECT_NE(text.find("spool cannot be read: "), std::string::npos) << text;
  }
  std::cout << fmt::format("status_spools: {} locked spools: {} ms\n", kLocked,
                           result.duration.count() / 1000);
}

}  // namespace
}  // namespace kez::testing
