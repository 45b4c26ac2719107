#include "home/spool.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>

#include "home/layout.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::open_database;
using kez::testing::PerchHome;
using kez::testing::read_spool;
using kez::testing::read_text;
using kez::testing::SpoolRow;
using kez::testing::TempDir;
using kez::testing::write_text;

void execute(const std::filesystem::path& db_path, const char* sql) {
  const auto db = open_database(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.get());
}

TEST(spool, creates_the_table_and_appends_in_order) {
  const PerchHome h;
  const std::string tricky = "it's \"quoted\"'); DROP TABLE messages; --";

  EXPECT_EQ(enqueue_message(h.home, h.perch, kVersionChangeSender, "first"), 1);
  EXPECT_EQ(enqueue_message(h.home, h.perch, kVersionChangeSender, tricky), 2);

  EXPECT_EQ(read_spool(h.spool), (std::vector<SpoolRow>{{1, "version-change", "first", true},
                                                        {2, "version-change", tricky, true}}));
}

// Only a row that is really there counts as queued.
TEST(spool, throws_when_the_insert_stores_no_row) {
  const char* swallowers[] = {
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT, created_at TEXT);"
      "CREATE TRIGGER swallow BEFORE INSERT ON messages BEGIN SELECT RAISE(IGNORE); END;",
      "CREATE TABLE kept (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT, created_at TEXT);"
      "CREATE VIEW messages AS SELECT * FROM kept;"
      "CREATE TRIGGER swallow INSTEAD OF INSERT ON messages BEGIN SELECT 1; END;",
  };
  for (const char* sql : swallowers) {
    SCOPED_TRACE(sql);
    const PerchHome h;
    execute(h.spool, sql);

    EXPECT_THROW_MSG(enqueue_message(h.home, h.perch, kVersionChangeSender, "body"),
                     std::runtime_error, "spool message not stored: the insert changed no row");
  }
}

TEST(spool, refuses_a_spool_that_is_not_a_regular_file_inside_the_home) {
  SKIP_WITHOUT_SYMLINKS();
  struct Case {
    std::string name;
    void (*plant)(const std::filesystem::path& spool, const std::filesystem::path& elsewhere);
    std::string message;  // {} stands for the spool's path
  };
  const Case cases[] = {
      {"a directory",
       [](const auto& spool, const auto&) { std::filesystem::create_directory(spool); },
       "{} is a directory: Is a directory"},
      {"a FIFO", [](const auto& spool, const auto&) { kez::testing::make_fifo(spool); },
       "{} is a FIFO: Invalid argument"},
      {"a symlink",
       [](const auto& spool, const auto& elsewhere) {
         EXPECT_TRUE(kez::testing::plant_symlink(elsewhere, spool));
       },
       // wine shows a Unix symlink that leads nowhere as no file at all.
       kez::testing::under_wine()
           ? "cannot inspect {}: File not found"
           : "{} is a symlink; kez does not follow it: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    if (c.name == "a FIFO" && !kez::testing::kFoldersHoldFifos) {
      continue;  // Windows has no FIFOs in folders
    }
    SCOPED_TRACE(c.name);
    const PerchHome h;
    TempDir other;
    c.plant(h.spool, other.path() / "spool.db");
    std::string message = c.message;
    message.replace(message.find("{}"), 2, h.spool.string());

    EXPECT_THROW_MSG(enqueue_message(h.home, h.perch, kVersionChangeSender, "body"),
                     std::system_error, message);
    EXPECT_FALSE(std::filesystem::exists(other.path() / "spool.db"));
  }
}

// The directory kez walked to was moved out of the home, and maybe replaced
// by a symlink, after kez opened it.
TEST(spool, refuses_a_perch_moved_out_of_the_home) {
  SKIP_WITHOUT_SYMLINKS();
  if (kez::testing::under_wine()) {
    GTEST_SKIP() << "wine names a moved folder's handle by its old path, so the spool refuses "
                    "to open at all (nothing is written); Windows names it where it is now";
  }
  const PerchHome h;
  TempDir other;
  std::filesystem::rename(h.root.path() / "perch", other.path() / "moved");
  EXPECT_TRUE(kez::testing::plant_symlink(other.path() / "moved", h.root.path() / "perch", true));

  EXPECT_THROW_MSG(enqueue_message(h.home, h.perch, kVersionChangeSender, "body"),
                   std::system_error,
                   (h.root.path() / "perch").string() + " is no longer inside " +
                       h.root.path().string() + ": Invalid cross-device link");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "moved" / "spool.db"));
}

// The perch directory is swapped for a symlink once the spool is open:
// SQLite makes and removes its journal by name at every transaction, and
// each of those must still land in the directory kez walked to.
TEST(spool, keeps_its_journal_in_the_perch_it_opened_when_the_path_is_swapped) {
  SKIP_WITHOUT_SYMLINKS();
  if (kez::testing::under_wine()) {
    GTEST_SKIP() << "wine names a moved folder's handle by its old path, so the spool refuses "
                    "to open at all (nothing is written); Windows names it where it is now";
  }
  const PerchHome h;
  TempDir other;
  std::filesystem::create_directory(other.path() / "decoy");
  Spool spool(h.home, h.perch);
  std::filesystem::rename(h.root.path() / "perch", h.root.path() / "perch-moved");
  EXPECT_TRUE(kez::testing::plant_symlink(other.path() / "decoy", h.root.path() / "perch", true));
  const auto decoy_time = std::filesystem::last_write_time(other.path() / "decoy");

  spool.enqueue(kVersionChangeSender, "body");

  EXPECT_EQ(kez::testing::sorted_names(other.path() / "decoy"), std::vector<std::string>{});
  EXPECT_EQ(std::filesystem::last_write_time(other.path() / "decoy"), decoy_time);
  EXPECT_EQ(read_spool(h.root.path() / "perch-moved" / "spool.db").size(), 1u);
}

// SQLite opens the rollback journal by name at every transaction, long
// after kez checked the perch: one planted as a symlink (a reparse point on
// Windows), whether it leads to a file or nowhere, is refused, and nothing
// is created or written where it leads.
TEST(spool, never_writes_through_a_journal_planted_as_a_symlink) {
  SKIP_WITHOUT_SYMLINKS();
  const PerchHome h;
  TempDir other;
  enqueue_message(h.home, h.perch, kVersionChangeSender, "before");
  write_text(other.path() / "victim", "untouched");
  const std::filesystem::path journal = h.perch.path_of("spool.db-journal");
  for (const char* target : {"victim", "created"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(kez::testing::plant_symlink(other.path() / target, journal));
    EXPECT_THROW(enqueue_message(h.home, h.perch, kVersionChangeSender, "through the link"),
                 std::runtime_error);
    kez::testing::remove_planted_link(journal);
  }

  EXPECT_EQ(read_text(other.path() / "victim"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "created"));
  EXPECT_EQ(read_spool(h.spool).size(), 1u);
}

#ifndef _WIN32
// SQLite's unix layer opens the database by name after kez checked it, and
// its shared-memory file by name whenever it needs it. This is that open at
// the worst moment: a FIFO already swapped in for the checked database. It
// is refused at once; a plain open() would wait for a writer for good.
TEST(spool, the_unix_layer_never_waits_on_a_fifo_swapped_in_after_the_check) {
  const PerchHome h;
  const SpoolVfs vfs(h.perch, kSpoolName, SpoolAccess::ReadOnly);
  ASSERT_EQ(::mkfifo(h.spool.c_str(), 0644), 0);
  sqlite3_vfs* unix_layer = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_layer, nullptr);
  std::vector<char> storage(static_cast<std::size_t>(unix_layer->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  // SQLite hands its layers database names ending in two NULs.
  const std::string name = vfs.database_path() + '\0';
  auto opened = std::async(std::launch::async, [&] {
    int flags = 0;
    return unix_layer->xOpen(unix_layer, name.c_str(), file,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags);
  });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A writer frees the blocked open, so the failure is reported, not hung.
    const int writer = ::open(h.spool.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "the unix layer waited on the FIFO";
    opened.wait();
    ::close(writer);
  }
  const int result = opened.get();
  if (result == SQLITE_OK) {
    file->pMethods->xClose(file);
  }
  EXPECT_EQ(result, SQLITE_CANTOPEN);
}
#endif

TEST(spool, counts_one_senders_messages_without_writing) {
  const PerchHome h;
  const std::filesystem::path db = h.perch.path_of(kSpoolName);
  enqueue_message(h.home, h.perch, kVersionChangeSender, "first");
  enqueue_message(h.home, h.perch, "someone-else", "other");
  enqueue_message(h.home, h.perch, kVersionChangeSender, "second");
  const auto size = std::filesystem::file_size(db);
  const auto modified = std::filesystem::last_write_time(db);

  EXPECT_EQ(count_messages_read_only(db, kVersionChangeSender), 2);
  EXPECT_EQ(count_messages_read_only(db, "nobody"), 0);

  EXPECT_EQ(kez::testing::sorted_names(h.perch.path()), std::vector<std::string>{"spool.db"});
  EXPECT_EQ(std::filesystem::file_size(db), size);
  EXPECT_EQ(std::filesystem::last_write_time(db), modified);
}

TEST(spool, read_only_count_of_an_empty_database_is_zero) {
  TempDir perch;
  write_text((perch.path() / kSpoolName), "");

  EXPECT_EQ(count_messages_read_only((perch.path() / kSpoolName), kVersionChangeSender), 0);
  EXPECT_EQ(std::filesystem::file_size((perch.path() / kSpoolName)), 0u);
}

TEST(spool, read_only_count_never_creates_and_throws_on_what_it_cannot_read) {
  TempDir perch;
  const std::filesystem::path db = (perch.path() / kSpoolName);

  EXPECT_THROW(count_messages_read_only(db, kVersionChangeSender), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(db));

  write_text(db, "not a database, only text that is long enough to hold a header........");
  EXPECT_THROW(count_messages_read_only(db, kVersionChangeSender), std::runtime_error);
}

}  // namespace
}  // namespace kez
