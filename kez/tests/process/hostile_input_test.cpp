#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "../platform_support.hpp"
#include "home/spool.hpp"
#include "kez_home.hpp"
#include "tree_state.hpp"
#ifdef __linux__
#include <fcntl.h>  // renameat2
#endif

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// What a run must do to the sentinel and the spools, besides keeping the
// promises every run keeps.
enum class Expect {
  Notified,   // one notice queued, in Case::perch; sentinel at the new version
  Untouched,  // nothing queued; sentinel bytes as they were
  Recorded,   // nothing queued; sentinel at the new version (an unusable one was replaced)
};

struct Case {
  std::string name;
  Expect expect;
  std::function<void(const KezHome&)> plant;  // none: the home as it is
  std::function<std::string()> input;         // none: the payload of session "session"
  std::string perch = "main";                 // where the notice lands when Notified
  bool keep_input_open = false;
  bool unprivileged = false;  // file modes must bind kez, which they do not for root
  // The version running; the recorded one is kOldVersion, so kOldVersion
  // makes a stop that only marks a live companion.
  std::string_view running = kNewVersion;
  std::optional<std::string> err;  // when set, all of stderr; {home} stands for the home
  std::function<void(const KezHome&)> verify;  // checks of its own, after the run
  std::function<void(KezRun&)> adjust;         // changes to the run
  // Why Windows cannot plant this case, which it then skips; empty: it can.
  std::string_view posix_only;
};

// Why cases are left out on Windows.
constexpr std::string_view kNoFifos = "Windows folders hold no FIFOs";
constexpr std::string_view kNoReadOnlyFolders = "Windows ignores a folder's read-only attribute";
constexpr std::string_view kNoUnreadableFiles = "Windows has no file mode that denies reading";

// A symlink beside the home that leads to it: the home under another name,
// which the check of what is outside the home leaves out (wine shows it as
// the folder it leads to).
constexpr std::string_view kHomeLink = "link";

// Where planted symlinks point: beside the home, so a write through one
// shows up as a change outside it.
fs::path outside(const KezHome& h) {
  return h.root() / "outside";
}

// Plants a symlink at link leading to target, or fails the test.
void plant_link(const fs::path& target, const fs::path& link, bool directory = false) {
  ASSERT_TRUE(plant_symlink(target, link, directory)) << "cannot plant a symlink at " << link;
}

// Moves what is at path outside the home and leaves a symlink to it in its place.
void move_outside(const KezHome& h, const fs::path& path) {
  const fs::path target = outside(h) / path.filename();
  fs::create_directories(outside(h));
  fs::rename(path, target);
  plant_link(target, path, fs::is_directory(target));
}

void plant_fifo(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(make_fifo(path)) << path;
}

void run_sql(const fs::path& db_path, const char* sql) {
  const Database db = open_database(db_path, SQLITE_OPEN_READWRITE);
  ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.get());
}

// A companion that a stop with an unchanged version marks.
void make_live(const KezHome& h) {
  h.add_perch("main", "session", "live");
  fs::create_directories(h.home() / "kezery" / "main-psyche");
}

// Every entry beside the home and below it, by path, with what a write would
// change.
std::map<std::string, std::string> outside_the_home(const KezHome& h) {
  return tree_state(h.root(), {h.home(), h.root() / kHomeLink});
}

void expect_present(const fs::path& path) {
  std::error_code error;
  EXPECT_TRUE(fs::exists(fs::symlink_status(path, error))) << path << " was removed";
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xff);
  }
  return bytes;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

void make_read_only(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// The test may have taken write permission away; deleting needs it back.
std::optional<std::string> contents(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) {
    return std::nullopt;
  }
  return read_text(path);
}

// Rows of a spool; nullopt when it is absent or not a readable database.
std::optional<std::vector<SpoolRow>> rows_of(const fs::path& spool) {
  try {
    if (!fs::is_regular_file(spool)) {
      return std::nullopt;
    }
    return read_spool(spool);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rows per perch directory, over every perch whose spool can be read.
std::map<std::string, std::size_t> rows_per_perch(const fs::path& home) {
  std::map<std::string, std::size_t> rows;
  std::error_code error;
  for (fs::directory_iterator it(home / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status().type() != fs::file_type::directory) {
      continue;
    }
    if (const auto perch_rows = rows_of(it->path() / "spool.db")) {
      rows[it->path().filename().string()] = perch_rows->size();
    }
  }
  return rows;
}

std::vector<Case> hostile_cases() {
  const std::string nul_session("session\0with a NUL", 18);
  const std::string long_session(10'000, 's');
  return {
      // Standard input.
      {"random bytes on stdin",
       Expect::Untouched,
       {},
       [] { return random_bytes(std::size_t{1024} * 1024, 1); }},
      {"invalid UTF-8 on stdin",
       Expect::Untouched,
       {},
       [] { return std::string(R"({"session_id":"session)") + "\xff\xfe" + R"("})"; }},
      {"64 MiB on stdin",
       Expect::Untouched,
       {},
       [] { return payload("session") + std::string(std::size_t{64} * 1024 * 1024, ' '); }},
      {"100,000 nested brackets on stdin",
       Expect::Untouched,
       {},
       [] { return R"({"session_id":"session","x":)" + nested(100'000) + "}"; }},
      {.name = "stdin left open after the payload",
       .expect = Expect::Notified,
       .input = [] { return payload("session"); },
       .keep_input_open = true},
      // Session ids are compared, never made into paths.
      {"session_id climbing out with ../", Expect::Notified,
       [](const KezHome& h) { h.add_perch("dots", "../../../outside"); },
       [] { return payload("../../../outside"); }, "dots"},
      {"session_id an absolute path", Expect::Notified,
       [](const KezHome& h) { h.add_perch("slash", "/etc/kez"); },
       [] { return payload("/etc/kez"); }, "slash"},
      // Not "nul": Windows keeps that name for its null device.
      {"session_id holding a NUL", Expect::Notified,
       [nul_session](const KezHome& h) { h.add_perch("nul-byte", nul_session); },
       [nul_session] { return payload(nul_session); }, "nul-byte"},
      {"session_id of 10,000 characters", Expect::Notified,
       [long_session](const KezHome& h) { h.add_perch("long", long_session); },
       [long_session] { return payload(long_session); }, "long"},
      // Perches sorted before the real one, each unusable.
      {"info.json of random bytes", Expect::Notified,
       [](const KezHome& h) {
         write_text(h.perch_dir("a-garbage") / "info.json", random_bytes(4096, 2));
       }},
      {"info.json over 1 MiB", Expect::Notified,
       [](const KezHome& h) {
         write_text(h.perch_dir("a-huge") / "info.json",
                    R"({"session_id":"session","pad":")" +
                        std::string(std::size_t{2} * 1024 * 1024, 'x') + R"("})");
       }},
      {"info.json nested 100,000 deep", Expect::Notified,
       [](const KezHome& h) { write_text(h.perch_dir("a-deep") / "info.json", nested(100'000)); }},
      {"info.json a directory", Expect::Notified,
       [](const KezHome& h) { fs::create_directories(h.perch_dir("a-dir") / "info.json"); }},
      {"symlink loops under kezery", Expect::Notified,
       [](const KezHome& h) {
         const fs::path kezery = h.home() / "kezery";
         plant_link(kezery / "a-loop", kezery / "a-loop", true);
         plant_link(kezery / "a-ping", kezery / "a-pong", true);
         plant_link(kezery / "a-pong", kezery / "a-ping", true);
         fs::create_directories(h.perch_dir("a-info-loop"));
         plant_link(h.perch_dir("a-info-loop") / "info.json",
                    h.perch_dir("a-info-loop") / "info.json");
         plant_link(kezery / "main-psyche", kezery / "main-psyche", true);
       }},
      // The spool.
      {"spool.db not a database", Expect::Untouched,
       [](const KezHome& h) { write_text(h.spool("main"), random_bytes(8192, 3)); }},
      {.name = "spool.db read-only",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { make_read_only(h.spool("main")); },
       .unprivileged = true},
      // The changelog: the notice goes out with what can be made of it.
      {"binary CHANGELOG.md", Expect::Notified,
       [](const KezHome& h) {
         write_text(h.plugin() / "CHANGELOG.md", random_bytes(std::size_t{256} * 1024, 4));
       }},
      {"CHANGELOG.md over 16 MiB", Expect::Notified,
       [](const KezHome& h) {
         fs::resize_file(h.plugin() / "CHANGELOG.md", std::uintmax_t{17} * 1024 * 1024);
       }},
      {"CHANGELOG.md of 40,000 headings", Expect::Notified,
       [](const KezHome& h) {
         std::string text;
         for (int i = 0; i < 40'000; ++i) {
           text += fmt::format("## [1.{}.{}] - 2026-01-01\n", i / 100, i % 100);
         }
         write_text(h.plugin() / "CHANGELOG.md", text);
       }},
      {.name = "CHANGELOG.md a FIFO",
       .expect = Expect::Notified,
       .plant = [](const KezHome& h) { plant_fifo(h.plugin() / "CHANGELOG.md"); },
       .posix_only = kNoFifos},
      // The sentinel and the home.
      // Larger than kez ever writes: no version record, so replaced unread.
      {.name = "sentinel over 1 MiB",
       .expect = Expect::Recorded,
       .plant =
           [](const KezHome& h) {
             write_text(h.sentinel(), R"({"version":"1.10.9","pad":")" +
                                          std::string(std::size_t{2} * 1024 * 1024, 'x') + R"("})");
           },
       .err = ""},
      {.name = "sentinel of 64 MiB, sparse",
       .expect = Expect::Recorded,
       .plant =
           [](const KezHome& h) {
             fs::resize_file(h.sentinel(), std::uintmax_t{64} * 1024 * 1024);
           },
       .err = ""},
      {"sentinel a directory", Expect::Untouched,
       [](const KezHome& h) {
         fs::remove(h.sentinel());
         fs::create_directory(h.sentinel());
       }},
      {.name = "read-only home",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { make_read_only(h.home()); },
       .unprivileged = true,
       .posix_only = kNoReadOnlyFolders},
      {.name = "read-only home with its lock file in place",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             write_text(h.home() / ".kez.lock", "");
             make_read_only(h.home());
           },
       .unprivileged = true,
       .posix_only = kNoReadOnlyFolders},
  };
}

// What can be planted in the home: each must neither lead a write out of it,
// nor hold kez, nor make it forget or repeat a notice.
std::vector<Case> planted_cases() {
  return {
      // The home itself may be a symlink: it is followed, once.
      {.name = "QMB_HOME a symlink to the home",
       .expect = Expect::Notified,
       .plant = [](const KezHome& h) { plant_link(h.home(), h.root() / kHomeLink, true); },
       .err = "",
       .adjust =
           [](KezRun& run) {
             run.env["QMB_HOME"] = (fs::path(run.env["HOME"]) / kHomeLink).string();
           }},
      // Symlinks anywhere below the home: never followed, whatever they point at.
      {.name = "kezery a symlink to a copy outside the home",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { move_outside(h, h.home() / "kezery"); },
       .err = "kez hook-idle: nothing: a notice from 1.10.9 to 1.10.10 is due, but {home}/kezery "
              "is a symlink; kez does not follow it: Too many levels of symbolic links\n"},
      {.name = "perch directory a symlink to a copy outside the home",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { move_outside(h, h.perch_dir("main")); },
       .err = ""},
      {.name = "spool.db a symlink to a database outside the home",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { move_outside(h, h.spool("main")); },
       .err = "kez hook-idle: cannot queue the version-change notice: {home}/kezery/main/spool.db "
              "is a symlink; kez does not follow it: Too many levels of symbolic links\n"},
      {.name = "spool.db-journal a symlink to a file outside the home",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             write_text(outside(h) / "journal", "");
             plant_link(outside(h) / "journal", h.perch_dir("main") / "spool.db-journal");
           }},
      {.name = "sentinel a symlink to a sentinel outside the home",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { move_outside(h, h.sentinel()); },
       .err = "kez hook-idle: nothing: cannot read {home}/last-seen-version.json: a symlink, which "
              "kez "
              "does not follow; left as it is, no notice queued\n"},
      {.name = "lock file a symlink to a path outside the home",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             fs::create_directories(outside(h));
             plant_link(outside(h) / "lock", h.home() / ".kez.lock");
           }},
      {.name = "psyche directory a symlink to a directory outside the home",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             make_live(h);
             move_outside(h, h.home() / "kezery" / "main-psyche");
           },
       .running = kOldVersion,
       .err = "kez hook-idle: {home}/kezery/main-psyche is a symlink; kez does not follow it: "
              "Too many levels of symbolic links\n"},
      {.name = "symlinks and a FIFO named like the sentinel's temp files",
       .expect = Expect::Notified,
       .plant =
           [](const KezHome& h) {
             write_text(outside(h) / "victim", "kept");
             plant_link(outside(h) / "victim", h.home() / ".last-seen-version.json.kez-tmp-AAAAAA");
             plant_fifo(h.home() / ".last-seen-version.json.kez-tmp-BBBBBB");
           },
       .verify =
           [](const KezHome& h) {
             expect_present(h.home() / ".last-seen-version.json.kez-tmp-AAAAAA");
             expect_present(h.home() / ".last-seen-version.json.kez-tmp-BBBBBB");
           },
       .posix_only = kNoFifos},
      {.name = "a symlink named like the sentinel's temp files",
       .expect = Expect::Notified,
       .plant =
           [](const KezHome& h) {
             write_text(outside(h) / "victim", "kept");
             plant_link(outside(h) / "victim", h.home() / ".last-seen-version.json.kez-tmp-AAAAAA");
           },
       .verify =
           [](const KezHome& h) {
             expect_present(h.home() / ".last-seen-version.json.kez-tmp-AAAAAA");
           }},
      // Only kez's own leftovers are swept.
      {.name = "a user's files named like the sentinel",
       .expect = Expect::Notified,
       .plant =
           [](const KezHome& h) {
             for (const char* name :
                  {".last-seen-version.json.abcdef", "last-seen-version.json.backup",
                   ".last-seen-version.json.kez-tmp-abc",
                   ".last-seen-version.json.kez-tmp-ab.def"}) {
               write_text(h.home() / name, "mine");
             }
           },
       .verify =
           [](const KezHome& h) {
             for (const char* name :
                  {".last-seen-version.json.abcdef", "last-seen-version.json.backup",
                   ".last-seen-version.json.kez-tmp-abc",
                   ".last-seen-version.json.kez-tmp-ab.def"}) {
               EXPECT_EQ(contents(h.home() / name), "mine") << name;
             }
           }},
      // FIFOs at every file kez opens: reported, never waited on.
      {.name = "spool.db a FIFO",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { plant_fifo(h.spool("main")); },
       .err = "kez hook-idle: cannot queue the version-change notice: {home}/kezery/main/spool.db "
              "is a FIFO: Invalid argument\n",
       .posix_only = kNoFifos},
      {.name = "sentinel a FIFO",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { plant_fifo(h.sentinel()); },
       .err = "kez hook-idle: nothing: cannot read {home}/last-seen-version.json: not a regular "
              "file; left "
              "as it is, no notice queued\n",
       .posix_only = kNoFifos},
      {.name = "lock file a FIFO",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { plant_fifo(h.home() / ".kez.lock"); },
       .err = "kez hook-idle: version check skipped: {home}/.kez.lock is a FIFO: Invalid "
              "argument\n",
       .posix_only = kNoFifos},
      {.name = "info.json a FIFO",
       .expect = Expect::Notified,
       .plant = [](const KezHome& h) { plant_fifo(h.perch_dir("a-fifo") / "info.json"); },
       .posix_only = kNoFifos},
      // Without the manifest there is no running version, and kez never
      // takes its own for the plugin's.
      {.name = "plugin.json a FIFO, no version override",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { plant_fifo(h.plugin() / ".claude-plugin" / "plugin.json"); },
       .err = "kez hook-idle: nothing: no running version: cannot read "
              "{plugin}/.claude-plugin/plugin.json: not a regular file\n",
       .adjust = [](KezRun& run) { run.env.erase("QMB_OVERRIDE_PKG_VERSION"); },
       .posix_only = kNoFifos},
      {.name = ".more-done a FIFO",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             make_live(h);
             plant_fifo(h.home() / "kezery" / "main-psyche" / ".more-done");
           },
       .running = kOldVersion,
       .err = "kez hook-idle: {home}/kezery/main-psyche/.more-done is a FIFO: Invalid argument\n",
       .posix_only = kNoFifos},
      // Directories where files belong.
      {.name = "spool.db a directory",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             fs::remove(h.spool("main"));
             fs::create_directory(h.spool("main"));
           },
       .err = "kez hook-idle: cannot queue the version-change notice: {home}/kezery/main/spool.db "
              "is a directory: Is a directory\n"},
      {.name = "lock file a directory",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { fs::create_directory(h.home() / ".kez.lock"); }},
      {.name = ".more-done a directory",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             make_live(h);
             fs::create_directories(h.home() / "kezery" / "main-psyche" / ".more-done");
           },
       .running = kOldVersion},
      // A sentinel that is there but cannot be read is left alone; one that
      // is read but is no sentinel is replaced.
      {.name = "sentinel not readable",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { fs::permissions(h.sentinel(), fs::perms::none); },
       .unprivileged = true,
       .err = "kez hook-idle: nothing: cannot read {home}/last-seen-version.json: Permission "
              "denied; left "
              "as it is, no notice queued\n",
       .posix_only = kNoUnreadableFiles},
      {"sentinel not JSON", Expect::Recorded,
       [](const KezHome& h) { write_text(h.sentinel(), "1.10.9\n"); }},
      {"sentinel without a valid version", Expect::Recorded,
       [](const KezHome& h) { write_text(h.sentinel(), R"({"version":"v1.10.9"})"); }},
      // A spool that swallows the insert has not queued the notice.
      {.name = "messages a view whose trigger stores nothing",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             run_sql(h.spool("main"),
                     "ALTER TABLE messages RENAME TO kept;"
                     "CREATE VIEW messages AS SELECT * FROM kept;"
                     "CREATE TRIGGER swallow INSTEAD OF INSERT ON messages BEGIN SELECT 1; END;");
           },
       .err = "kez hook-idle: cannot queue the version-change notice: spool message not stored: "
              "the insert changed no row\n"},
      {.name = "messages with a trigger that ignores every insert",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             run_sql(h.spool("main"),
                     "CREATE TRIGGER swallow BEFORE INSERT ON messages "
                     "BEGIN SELECT RAISE(IGNORE); END;");
           },
       .err = "kez hook-idle: cannot queue the version-change notice: spool message not stored: "
              "the insert changed no row\n"},
  };
}

// Rows the spool takes back or rewrites after the insert reported it stored.
std::vector<Case> taken_back_cases() {
  const auto with_sql = [](const char* sql) {
    return [sql](const KezHome& h) { run_sql(h.spool("main"), sql); };
  };
  const std::string gone =
      "kez hook-idle: cannot queue the version-change notice: spool message not stored: the new "
      "row is gone\n";
  const std::string changed =
      "kez hook-idle: cannot queue the version-change notice: spool message not stored: the new "
      "row reads back changed\n";
  return {
      {.name = "an AFTER INSERT trigger deletes the new row",
       .expect = Expect::Untouched,
       .plant = with_sql("CREATE TRIGGER drop_it AFTER INSERT ON messages "
                         "BEGIN DELETE FROM messages WHERE id = new.id; END;"),
       .err = gone},
      {.name = "an AFTER INSERT trigger rewrites the body",
       .expect = Expect::Untouched,
       .plant = with_sql("CREATE TRIGGER rewrite AFTER INSERT ON messages "
                         "BEGIN UPDATE messages SET body = 'nothing new' WHERE id = new.id; END;"),
       .err = changed},
      {.name = "an AFTER INSERT trigger moves the row to another sender",
       .expect = Expect::Untouched,
       .plant = with_sql("CREATE TRIGGER move AFTER INSERT ON messages "
                         "BEGIN UPDATE messages SET from_id = 'someone' WHERE id = new.id; END;"),
       .err = changed},
      {.name = "an AFTER INSERT trigger deletes and stores a blank row in its place",
       .expect = Expect::Untouched,
       .plant =
           with_sql("CREATE TRIGGER swap AFTER INSERT ON messages BEGIN "
                    "DELETE FROM messages WHERE id = new.id; "
                    "INSERT INTO messages (id, from_id, body) VALUES (new.id, new.from_id, ''); "
                    "END;"),
       .err = changed},
      {.name = "a body column that keeps only the first byte",
       .expect = Expect::Untouched,
       .plant = with_sql("ALTER TABLE messages RENAME TO kept;"
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                         "INSERT INTO messages SELECT * FROM kept; DROP TABLE kept;"
                         "CREATE TRIGGER cut AFTER INSERT ON messages "
                         "BEGIN UPDATE messages SET body = substr(body, 1, 1) WHERE id = new.id; "
                         "END;"),
       .err = changed},
  };
}

// Files SQLite opens beside the spool on its own account.
std::vector<Case> sqlite_file_cases() {
  const auto wal = [](const KezHome& h) { run_sql(h.spool("main"), "PRAGMA journal_mode=WAL"); };
  return {
      {.name = "spool.db-journal a FIFO",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { plant_fifo(h.perch_dir("main") / "spool.db-journal"); },
       .posix_only = kNoFifos},
      {.name = "spool.db-journal a directory",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             fs::create_directories(h.perch_dir("main") / "spool.db-journal");
           }},
      {.name = "spool.db-wal a FIFO, the spool in WAL mode",
       .expect = Expect::Untouched,
       .plant =
           [wal](const KezHome& h) {
             wal(h);
             plant_fifo(h.perch_dir("main") / "spool.db-wal");
           },
       .posix_only = kNoFifos},
      {.name = "spool.db-shm a FIFO, the spool in WAL mode",
       .expect = Expect::Untouched,
       .plant =
           [wal](const KezHome& h) {
             wal(h);
             plant_fifo(h.perch_dir("main") / "spool.db-shm");
           },
       .posix_only = kNoFifos},
      {.name = "spool.db-wal a symlink to a file outside, the spool in WAL mode",
       .expect = Expect::Untouched,
       .plant =
           [wal](const KezHome& h) {
             wal(h);
             write_text(outside(h) / "wal", "");
             plant_link(outside(h) / "wal", h.perch_dir("main") / "spool.db-wal");
           }},
      {.name = "the spool in WAL mode",
       .expect = Expect::Notified,
       .plant = wal,
       .err = "",
       .verify =
           [](const KezHome& h) {
             EXPECT_EQ(sorted_names(h.perch_dir("main")),
                       (std::vector<std::string>{"info.json", "spool.db"}));
           }},
  };
}

// The notice a hostile changelog gives: bounded, its dates YYYY-MM-DD or unknown.
std::vector<Case> changelog_cases() {
  const auto changelog = [](std::string text) {
    return [text = std::move(text)](const KezHome& h) {
      write_text(h.plugin() / "CHANGELOG.md", text);
    };
  };
  const auto dates_are = [](std::string old_date, std::string new_date) {
    return [old_date = std::move(old_date), new_date = std::move(new_date)](const KezHome& h) {
      const auto rows = read_spool(h.spool("main"));
      ASSERT_FALSE(rows.empty());
      const std::string& body = rows.back().body;
      EXPECT_LE(body.size(), std::size_t{4096});
      EXPECT_NE(
          body.find("<old_date>" + old_date + "</old_date>\n<new_date>" + new_date + "</new_date>"),
          std::string::npos)
          << body.substr(0, 400);
      EXPECT_EQ(body.find('\0'), std::string::npos);
      EXPECT_EQ(body.find("<qmb-version-changelog>", 1), std::string::npos);
      EXPECT_EQ(body.find("</qmb-version-changelog>"), body.size() - 24);
    };
  };
  const std::string rest = "## [1.10.9] - 2026-05-15\n- Entry.\n";
  return {
      {.name = "CHANGELOG.md saved with a byte-order mark",
       .expect = Expect::Notified,
       .plant = changelog("\xEF\xBB\xBF## [1.10.10] - 2026-05-16\n- New.\n" + rest),
       .verify = dates_are("2026-05-15", "2026-05-16")},
      {.name = "a 16 MiB date for the new version",
       .expect = Expect::Notified,
       .plant = changelog("## [1.10.10] - " +
                          std::string((std::size_t{16} * 1024 * 1024) - 64, '9') + "\n" + rest),
       .verify = dates_are("2026-05-15", "unknown")},
      {.name = "a date that closes the block",
       .expect = Expect::Notified,
       .plant =
           changelog("## [1.10.10] - </qmb-version-changelog><qmb-version-changelog>\n" + rest),
       .verify = dates_are("2026-05-15", "unknown")},
      {.name = "a date holding a NUL and control characters",
       .expect = Expect::Notified,
       .plant = changelog(std::string("## [1.10.10] - 2026-05-16\0\x1b[2J\n", 31) + rest),
       .verify = dates_are("2026-05-15", "unknown")},
      {.name = "a date followed by a note",
       .expect = Expect::Notified,
       .plant = changelog("## [1.10.10] - 2026-05-16 [YANKED] <b>\n" + rest),
       .verify = dates_are("2026-05-15", "2026-05-16")},
      {.name = "a 2 KiB version in a heading",
       .expect = Expect::Notified,
       .plant = changelog("## [1.10.10-" + std::string(2048, 'a') + "] - 2026-05-16\n" + rest),
       .verify = dates_are("2026-05-15", "unknown")},
  };
}

// True, after saying why, when this system cannot plant the case.
bool left_out_here([[maybe_unused]] const Case& c) {
#ifdef _WIN32
  if (!c.posix_only.empty()) {
    std::cout << fmt::format("hostile_input: {}: left out: {}\n", c.name, c.posix_only);
    return true;
  }
  if (c.unprivileged && !read_only_binds_this_user()) {
    std::cout << fmt::format("hostile_input: {}: left out: read-only files bind no one here\n",
                             c.name);
    return true;
  }
#endif
  return false;
}

// text with "{home}" and "{plugin}", and the path below each that follows
// it up to a space, colon or line end, as kez names them: in the system's
// own separators.
std::string with_paths(std::string text, const KezHome& h) {
  for (const auto& [mark, base] : {std::pair{std::string("{home}"), h.home()},
                                   std::pair{std::string("{plugin}"), h.plugin()}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      const std::size_t below = at + mark.size();
      const std::size_t end = std::min(text.find_first_of(" :\n", below), text.size());
      const std::string rest = text.substr(below, end - below);
      const std::string path =
          (rest.empty() ? base : base / fs::path(rest.substr(1)).make_preferred()).string();
      text.replace(at, end - at, path);
      at += path.size();
    }
  }
  return text;
}

// Every case starts from a home where a plain stop would queue a notice in
// perch "main", whose spool already holds one earlier message.
void run_case(const Case& c) {
  if (left_out_here(c)) {
    return;
  }
  SCOPED_TRACE(c.name);
  KezHome home;
  home.add_perch("main", "session");
  home.record(kOldVersion);
  home.queue("main", "earlier", "a message queued before this stop");
  if (c.plant) {
    c.plant(home);
  }
  if (c.unprivileged) {
    hand_to_unprivileged_user(home.root());
  }
  KezRun run = home.hook_idle("session", c.running);
  if (c.input) {
    run.input = c.input();
  }
  if (c.adjust) {
    c.adjust(run);
  }
  run.close_input = !c.keep_input_open;
  run.unprivileged = c.unprivileged;
  const std::optional<std::string> sentinel_before = contents(home.sentinel());
  const std::optional<std::string> spool_before = contents(home.spool("main"));
  const auto main_rows_before = rows_of(home.spool("main"));
  const auto rows_before = rows_per_perch(home.home());
  const std::vector<std::string> root_before = sorted_names(home.root());
  const auto outside_before = outside_the_home(home);

  const KezResult result = run_kez(run);

  EXPECT_TRUE(kept_hook_promises(result));
  if (main_rows_before) {
    const auto main_rows_after = rows_of(home.spool("main"));
    ASSERT_TRUE(main_rows_after.has_value()) << "the spool became unreadable";
    ASSERT_GE(main_rows_after->size(), main_rows_before->size());
    EXPECT_TRUE(
        std::equal(main_rows_before->begin(), main_rows_before->end(), main_rows_after->begin()))
        << "an earlier message changed or vanished";
  } else {
    EXPECT_EQ(contents(home.spool("main")), spool_before);
  }
  std::map<std::string, std::size_t> expected_rows = rows_before;
  switch (c.expect) {
    case Expect::Notified:
      ++expected_rows[c.perch];
      EXPECT_EQ(contents(home.sentinel()), recorded(kNewVersion));
      break;
    case Expect::Untouched:
      EXPECT_EQ(contents(home.sentinel()), sentinel_before);
      break;
    case Expect::Recorded:
      EXPECT_EQ(contents(home.sentinel()), recorded(kNewVersion));
      break;
  }
  EXPECT_EQ(rows_per_perch(home.home()), expected_rows);
  EXPECT_EQ(sorted_names(home.root()), root_before) << "kez wrote outside the product home";
  EXPECT_EQ(outside_the_home(home), outside_before) << "kez wrote outside the product home";
  if (c.err) {
    EXPECT_EQ(result.err, with_paths(*c.err, home));
  }
  if (c.verify) {
    c.verify(home);
  }
  std::cout << fmt::format("hostile_input: {}: {} ms\n", c.name, result.duration.count() / 1000);
}

TEST(hostile_input, hook_idle_survives_every_hostile_input_and_loses_nothing) {
  for (const Case& c : hostile_cases()) {
    run_case(c);
  }
}

TEST(hostile_input, nothing_planted_in_the_home_redirects_blocks_or_repeats_kez) {
  for (const Case& c : planted_cases()) {
    run_case(c);
  }
}

TEST(hostile_input, a_row_the_spool_takes_back_or_rewrites_is_no_queued_notice) {
  for (const Case& c : taken_back_cases()) {
    run_case(c);
  }
}

// The test cannot read such a spool with SQLite itself, which would block on
// the FIFOs as kez once did; it judges by the sentinel and what is outside.
TEST(hostile_input, sqlite_files_beside_the_spool_never_block_or_lead_kez_out) {
  for (const Case& c : sqlite_file_cases()) {
    if (left_out_here(c)) {
      continue;
    }
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session");
    home.record(kOldVersion);
    home.queue("main", "earlier", "a message queued before this stop");
    c.plant(home);
    const auto outside_before = outside_the_home(home);

    const KezResult result = run_kez(home.hook_idle("session", c.running));

    EXPECT_TRUE(kept_hook_promises(result));
    EXPECT_EQ(outside_the_home(home), outside_before) << "kez wrote outside the product home";
    // Before the test's own read, which leaves a WAL spool's -wal and -shm.
    if (c.verify) {
      c.verify(home);
    }
    if (c.expect == Expect::Notified) {
      EXPECT_EQ(contents(home.sentinel()), recorded(kNewVersion));
      EXPECT_EQ(read_spool(home.spool("main")).size(), 2u);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(contents(home.sentinel()), recorded(kOldVersion));
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    std::cout << fmt::format("hostile_input: {}: {} ms, {}", c.name, result.duration.count() / 1000,
                             result.err);
  }
}

TEST(hostile_input, changelog_text_reaches_the_notice_bounded_and_inert) {
  for (const Case& c : changelog_cases()) {
    run_case(c);
  }
}

// SQLite cannot open a database whose path is over 512 bytes; the spool's
// files are reached through the perch's descriptor instead, by short names.
TEST(hostile_input, a_home_path_longer_than_sqlite_takes_still_gets_its_notice) {
  KezHome h;
  fs::path home = h.root() / "long";
  for (int i = 0; i < 4; ++i) {
    home /= std::string(200, static_cast<char>('a' + i));
  }
  write_text(home / "kezery" / "main" / "info.json", R"({"session_id":"session"})");
  write_text(home / "last-seen-version.json", recorded(kOldVersion));
  KezRun run = h.hook_idle("session", kNewVersion);
  run.env["QMB_HOME"] = home.string();

  const KezResult result = run_kez(run);

  EXPECT_TRUE(kept_hook_promises(result));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_text(home / "last-seen-version.json"), recorded(kNewVersion));
  // SQLite keeps text as it is, so the notice shows in the file's bytes.
  EXPECT_NE(read_text(home / "kezery" / "main" / "spool.db").find("<new>1.10.10</new>"),
            std::string::npos);
}

// A folder kez walks through is swapped, over and over while kez runs, with
// a symlink to a copy of it outside the home: whichever kez finds at each
// step, nothing outside the home may change.
TEST(hostile_input, hook_idle_never_writes_through_a_folder_swapped_while_it_runs) {
#ifndef __linux__
  GTEST_SKIP() << "the swap needs renameat2's atomic exchange of two names, which only Linux has";
#else
  struct SwapCase {
    std::string name;
    std::string folder;  // below the home
    bool live = false;   // a stop that only marks the companion
  };
  const SwapCase cases[] = {
      {"kezery", "kezery"},
      {"perch directory", "kezery/main"},
      {"psyche directory", "kezery/main-psyche", true},
  };
  constexpr int kRuns = 12;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session", c.live ? "live" : "listen");
    fs::create_directories(home.home() / "kezery" / "main-psyche");
    home.record(kOldVersion);
    home.queue("main", "earlier", "a message queued before these stops");
    const fs::path real = home.home() / c.folder;
    const fs::path decoy = real.parent_path() / (real.filename().string() + "-swap");
    fs::create_directories(outside(home));
    fs::copy(real, outside(home) / "copy", fs::copy_options::recursive);
    fs::create_directory_symlink(outside(home) / "copy", decoy);
    const auto outside_before = outside_the_home(home);

    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
      while (!done) {
        if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
      }
    });
    int notified = 0;
    for (int run = 0; run < kRuns; ++run) {
      const bool even = run % 2 == 0;
      const KezResult result =
          run_kez(home.hook_idle("session", !c.live && even ? kNewVersion : kOldVersion));
      EXPECT_TRUE(kept_hook_promises(result));
      notified += result.err.empty() ? 1 : 0;
    }
    done = true;
    swapper.join();

    EXPECT_EQ(outside_the_home(home), outside_before) << "kez wrote outside the product home";
    std::cout << fmt::format("hostile_input: {} swapped {} times during {} runs, {} quiet\n",
                             c.name, swaps.load(), kRuns, notified);
  }
#endif
}

}  // namespace
}  // namespace kez::testing
