// Fills a kez spool with many rows so that bench/run can time enqueueing into
// a spool that has been accumulating for a long time. kez itself creates the
// table first, so the rows always land in kez's own schema. Every value is
// derived from the row number, and every created_at is fixed, so two runs
// build the same database.
//
// Usage: fill_spool DB TOTAL_ROWS
// Adds rows until the messages table holds TOTAL_ROWS rows.

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

static const char kBodyText[] =
    "Listener drained the queue and found nothing urgent; the build on the "
    "release branch is green, the spool was compacted overnight and the next "
    "session may resume from the last checkpoint. Nothing in this note needs a "
    "reply, it only records where the previous session stopped so that the "
    "next one does not repeat the same investigation from the beginning again.";

static int fail(sqlite3* db, const char* what) {
  fprintf(stderr, "fill_spool: %s: %s\n", what, db != NULL ? sqlite3_errmsg(db) : "no database");
  sqlite3_close(db);
  return 1;
}

static long long count_rows(sqlite3* db) {
  sqlite3_stmt* count = NULL;
  long long rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &count, NULL) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  return rows;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fill_spool DB TOTAL_ROWS\n");
    return 2;
  }
  char* end = NULL;
  const long long wanted = strtoll(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || wanted < 0) {
    fprintf(stderr, "fill_spool: TOTAL_ROWS must be a non-negative integer\n");
    return 2;
  }

  sqlite3* db = NULL;
  // No CREATE flag: a missing spool means kez did not run, which is an error.
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
    return fail(db, "cannot open the spool");
  }
  // One transaction: a hundred thousand separate commits would take minutes.
  if (sqlite3_exec(db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK) {
    return fail(db, "cannot begin");
  }
  const long long present = count_rows(db);
  if (present < 0) {
    return fail(db, "cannot count the rows");
  }

  sqlite3_stmt* insert = NULL;
  if (sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body) VALUES (?1, ?2)", -1, &insert,
                         NULL) != SQLITE_OK) {
    return fail(db, "cannot prepare the insert");
  }
  char from_id[32];
  char body[sizeof kBodyText + 32];
  for (long long row = present; row < wanted; ++row) {
    snprintf(from_id, sizeof from_id, "kez-%05lld", row % 50);
    snprintf(body, sizeof body, "note %lld: %s", row, kBodyText);
    sqlite3_bind_text(insert, 1, from_id, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body, -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      sqlite3_finalize(insert);
      return fail(db, "cannot insert");
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);

  // kez stamps its own row with the current time; a fixed stamp keeps the
  // database identical from one run of the benchmarks to the next.
  if (sqlite3_exec(db, "UPDATE messages SET created_at = '2026-05-17 07:00:00'", NULL, NULL,
                   NULL) != SQLITE_OK ||
      sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) {
    return fail(db, "cannot commit");
  }
  const long long total = count_rows(db);
  sqlite3_close(db);
  if (total != wanted) {
    fprintf(stderr, "fill_spool: expected %lld rows, found %lld\n", wanted, total);
    return 1;
  }
  return 0;
}
