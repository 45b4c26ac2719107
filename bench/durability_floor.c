// durability_floor HOME SPOOL
//
// The durable writes one version-change notice needs and nothing else: the
// new sentinel written beside the old one, flushed, renamed over it and its
// folder flushed; then one row committed to the spool, with the table created
// in the same transaction when the spool is new, as kez does. No parsing, no
// formatting, no reading of perches or changelog: bench/run times kez's
// emission against this to see what kez adds to the cost of durability.
// Linked statically, as kez is, so that both pay the same start-up.

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

static const char kSentinel[] = "{\"version\":\"1.10.10\"}";

// 800 bytes, about the size of the notice kez queues; what the bytes say
// makes no difference to what storing them costs.
#define FLOOR_TEN "0123456789"
#define FLOOR_HUNDRED                                                                       \
  FLOOR_TEN FLOOR_TEN FLOOR_TEN FLOOR_TEN FLOOR_TEN FLOOR_TEN FLOOR_TEN FLOOR_TEN FLOOR_TEN \
      FLOOR_TEN
static const char kBody[] = FLOOR_HUNDRED FLOOR_HUNDRED FLOOR_HUNDRED FLOOR_HUNDRED FLOOR_HUNDRED
    FLOOR_HUNDRED FLOOR_HUNDRED FLOOR_HUNDRED;

// kez leaves SQLite's journal mode at its default; bench/run also builds
// this program with other modes to count what each one syncs.
#ifndef FLOOR_JOURNAL_MODE
#define FLOOR_JOURNAL_MODE "DELETE"
#endif
static const char kOpenPragmas[] = "PRAGMA journal_mode=" FLOOR_JOURNAL_MODE;

static const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

static int fail(const char* what) {
  perror(what);
  return 1;
}

static int write_sentinel(const char* home) {
  const int dir = open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return fail(home);
  }
  const int fd =
      openat(dir, ".last-seen-version.json.floor", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, kSentinel, sizeof kSentinel - 1) != (ssize_t)(sizeof kSentinel - 1) ||
      fsync(fd) != 0 || close(fd) != 0) {
    return fail("sentinel");
  }
  if (renameat(dir, ".last-seen-version.json.floor", dir, "last-seen-version.json") != 0 ||
      fsync(dir) != 0 || close(dir) != 0) {
    return fail("sentinel rename");
  }
  return 0;
}

static int insert_row(const char* spool) {
  sqlite3* db = NULL;
  sqlite3_stmt* insert = NULL;
  int ok =
      sqlite3_open_v2(spool, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) == SQLITE_OK &&
      sqlite3_exec(db, kOpenPragmas, NULL, NULL, NULL) == SQLITE_OK &&
      sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK &&
      sqlite3_exec(db, kCreateTable, NULL, NULL, NULL) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body) VALUES (?1, ?2)", -1, &insert,
                         NULL) == SQLITE_OK &&
      sqlite3_bind_text(insert, 1, "version-change", -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(insert, 2, kBody, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) == SQLITE_OK;
  if (!ok) {
    fprintf(stderr, "durability_floor: %s\n", db != NULL ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_close(db);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: durability_floor HOME SPOOL\n", stderr);
    return 2;
  }
  return write_sentinel(argv[1]) != 0 ? 1 : insert_row(argv[2]);
}
