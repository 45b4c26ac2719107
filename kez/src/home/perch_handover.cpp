/*
 * Moves queued messages from one perch's spool to another's. The two are separate SQLite databases
 * with separate commits, so a claim in the source and a progress record in the target tie them
 * together. hand_over_messages settles any earlier claim, commits its own, then repeats a step:
 * lock the source, copy a batch with copy_rows, delete it from the source, commit. The target
 * commits first, so a cut in between leaves rows in both, and settle_handover uses the target's
 * record to drop them from the source.
 */
#include "home/perch_handover.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "home/layout.hpp"
#include "home/spool.hpp"
#include "home/spool_delivery.hpp"
#include "sys/random_bytes.hpp"

namespace kez {
namespace {

// Kept in the source spool; it holds at most one row, since write_claim empties the table before
// inserting.
constexpr const char* kCreateClaim =
    "CREATE TABLE IF NOT EXISTS kez_handover (token TEXT NOT NULL, target TEXT NOT NULL)";
constexpr const char* kHasClaimTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'kez_handover'";
constexpr const char* kReadClaim = "SELECT token, target FROM kez_handover LIMIT 1";
constexpr const char* kClearClaim = "DELETE FROM kez_handover";
constexpr const char* kWriteClaim = "INSERT INTO kez_handover (token, target) VALUES (?1, ?2)";

// Kept in the target spool, one row for each token. The upto column is a row id of the source
// spool, not of this one.
constexpr const char* kCreateRecord =
    "CREATE TABLE IF NOT EXISTS kez_adopted (token TEXT PRIMARY KEY, upto INTEGER NOT NULL)";
constexpr const char* kHasRecordTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'kez_adopted'";
constexpr const char* kReadRecord = "SELECT upto FROM kez_adopted WHERE token = ?1";
// All steps of one hand-over share a token, so a later step moves upto forward instead of failing
// on the primary key.
constexpr const char* kWriteRecord =
    "INSERT INTO kez_adopted (token, upto) VALUES (?1, ?2) "
    "ON CONFLICT (token) DO UPDATE SET upto = excluded.upto";

constexpr const char* kRowsAfter =
    "SELECT id, from_id, body, created_at FROM messages WHERE id > ?1 ORDER BY id";
// No id is copied: the target numbers the rows itself, and inserting oldest first keeps their
// order. A null time becomes the time of the copy.
constexpr const char* kCopyRow =
    "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, coalesce(?3, "
    "CURRENT_TIMESTAMP))";
constexpr const char* kRemoveUpTo = "DELETE FROM messages WHERE id <= ?1";
constexpr const char* kAnyMessage = "SELECT EXISTS (SELECT 1 FROM messages)";
constexpr const char* kHasMessagesTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The message text belongs to the connection's latest call, so this must run before anything else
// uses db.
[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& what) {
  throw std::runtime_error("hand-over: " + what + ": " + sqlite3_errmsg(db));
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw_sqlite(db, "cannot prepare");
  }
  return Statement(raw);
}

void execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw_sqlite(db, "cannot write the spool");
  }
}

void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so text need not outlive this call.
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw_sqlite(db, "cannot bind");
  }
}

// For queries that yield a row whatever the tables hold, such as count(*) or EXISTS; no row at all
// is therefore an error.
std::int64_t single_number(sqlite3* db, const char* sql) {
  const Statement statement = prepare(db, sql);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    throw_sqlite(db, "cannot read the spool");
  }
  return sqlite3_column_int64(statement.get(), 0);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  // The length comes from SQLite and not from a terminator, so a body with a zero byte inside is
  // kept whole. NULL becomes an empty string, which is why next_rows tests created_at for NULL
  // itself.
  return text == nullptr
             ? std::string{}
             : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

struct Claim {
  std::string token;
  std::string target;
};

std::optional<Claim> read_claim(sqlite3* db) {
  // Preparing a SELECT on a table that does not exist fails, and a spool that never named a
  // hand-over has no such table.
  if (single_number(db, kHasClaimTable) == 0) {
    return std::nullopt;
  }
  const Statement read = prepare(db, kReadClaim);
  if (sqlite3_step(read.get()) != SQLITE_ROW) {
    return std::nullopt;
  }
  return Claim{.token = column_text(read.get(), 0), .target = column_text(read.get(), 1)};
}

void write_claim(sqlite3* db, const Claim& claim) {
  execute(db, kCreateClaim);
  execute(db, kClearClaim);
  const Statement write = prepare(db, kWriteClaim);
  bind_text(db, write.get(), 1, claim.token);
  bind_text(db, write.get(), 2, claim.target);
  if (sqlite3_step(write.get()) != SQLITE_DONE) {
    throw_sqlite(db, "cannot name the hand-over");
  }
}

// How far the hand-over token got into the spool of db: the newest source
// row it holds, 0 when none.
std::int64_t recorded_upto(sqlite3* db, std::string_view token) {
  // A spool that never took over any messages lacks this table, and preparing the read would
  // throw.
  if (single_number(db, kHasRecordTable) == 0) {
    return 0;
  }
  const Statement read = prepare(db, kReadRecord);
  bind_text(db, read.get(), 1, token);
  return sqlite3_step(read.get()) == SQLITE_ROW ? sqlite3_column_int64(read.get(), 0) : 0;
}

void remove_up_to(sqlite3* db, std::int64_t upto) {
  const Statement remove = prepare(db, kRemoveUpTo);
  sqlite3_bind_int64(remove.get(), 1, upto);
  if (sqlite3_step(remove.get()) != SQLITE_DONE) {
    throw_sqlite(db, "cannot remove handed-over messages");
  }
}

// Sixteen random bytes become 32 hex digits, high half first: 0xA7 gives "a7". A fresh token for
// each run keeps its record in the target apart from those of earlier runs.
std::string new_token() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(kDigits[byte >> 4U]);
    token.push_back(kDigits[byte & 0xfU]);
  }
  return token;
}

struct Row {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::optional<std::string> created_at;
};

// The oldest rows after upto whose bodies fit in kHandOverStepBytes, at
// least one.
std::vector<Row> next_rows(sqlite3* db, std::int64_t upto) {
  std::vector<Row> rows;
  const Statement read = prepare(db, kRowsAfter);
  sqlite3_bind_int64(read.get(), 1, upto);
  std::size_t used = 0;
  for (int step = sqlite3_step(read.get()); step != SQLITE_DONE; step = sqlite3_step(read.get())) {
    if (step != SQLITE_ROW) {
      throw_sqlite(db, "cannot read the spool");
    }
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 2));
    // With bodies of 600, 300 and 200 KiB and a limit of 1024, the first two use 900; the third
    // exceeds the 124 left and waits for the next step.
    if (!rows.empty() && size > kHandOverStepBytes - used) {
      break;
    }
    // The cap keeps used within the limit; beyond it the unsigned subtraction above would wrap to
    // a huge number. A first body of 3 MiB counts as 1 MiB, so the next non-empty body ends the
    // step.
    used += std::min(size, kHandOverStepBytes);
    Row row{.id = sqlite3_column_int64(read.get(), 0),
            .from_id = column_text(read.get(), 1),
            .body = column_text(read.get(), 2),
            .created_at = std::nullopt};
    if (sqlite3_column_type(read.get(), 3) != SQLITE_NULL) {
      row.created_at = column_text(read.get(), 3);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows and the record of the last source id go into one transaction on the target, so the
// record never speaks of rows that are not there. The caller must pass at least one row, since
// rows.back() is read.
void copy_rows(sqlite3* db, const std::vector<Row>& rows, std::string_view token) {
  SpoolTransaction transaction(db);
  execute(db, kCreateMessagesTable);
  execute(db, kCreateRecord);
  // Checked after the creation because IF NOT EXISTS leaves a messages table that is already there
  // as it is.
  require_kez_shape(db);
  const Statement insert = prepare(db, kCopyRow);
  for (const Row& row : rows) {
    sqlite3_reset(insert.get());
    bind_text(db, insert.get(), 1, row.from_id);
    bind_text(db, insert.get(), 2, row.body);
    if (row.created_at) {
      bind_text(db, insert.get(), 3, *row.created_at);
    } else {
      // A reset keeps the old bindings, so without this a row with no time would take the time of
      // the row before it.
      sqlite3_bind_null(insert.get(), 3);
    }
    // An insert can finish without adding a row, for instance when a trigger ignores it; counting
    // such a row as copied would lose it once the source deletes it.
    if (sqlite3_step(insert.get()) != SQLITE_DONE || sqlite3_changes(db) != 1) {
      throw_sqlite(db, "cannot queue a handed-over message");
    }
  }
  const Statement record = prepare(db, kWriteRecord);
  bind_text(db, record.get(), 1, token);
  sqlite3_bind_int64(record.get(), 2, rows.back().id);
  if (sqlite3_step(record.get()) != SQLITE_DONE) {
    throw_sqlite(db, "cannot record the hand-over");
  }
  transaction.commit("hand-over: cannot commit the handed-over messages");
}

}  // namespace

bool has_queued_messages(const DirFd& product_home, const DirFd& perch,
                         std::chrono::milliseconds busy_timeout) {
  // A perch with no spool entry is answered before any connection is opened.
  if (!perch.entry(kSpoolName)) {
    return false;
  }
  Spool spool(product_home, perch);
  spool.set_busy_timeout(busy_timeout);
  return spool_has_messages(spool);
}

// If the source held rows 1 to 5 and the target recorded 3 before the cut, rows 1 to 3 are deleted
// and 4 and 5 stay. Anything thrown on the way comes before the claim is cleared, so it can be
// settled later.
void settle_handover(sqlite3* db, const DirFd& product_home, const DirFd& kezery) {
  const std::optional<Claim> claim = read_claim(db);
  if (!claim) {
    return;
  }
  if (const std::optional<DirFd> target = kezery.open_dir(claim->target);
      target && target->entry(kSpoolName)) {
    Spool target_spool(product_home, *target);
    target_spool.set_busy_timeout(kHandOverBusyTimeout);
    const std::int64_t upto = recorded_upto(target_spool.connection(), claim->token);
    if (upto > 0) {
      remove_up_to(db, upto);
    }
  }
  // Settled: what is left was never handed over. Ids may start again from 1
  // once the table is empty, so no claim may outlive what it speaks of.
  execute(db, kClearClaim);
}

std::size_t hand_over_messages(const DirFd& product_home, const DirFd& kezery, const DirFd& from,
                               std::string_view to_name, const DirFd& to,
                               std::chrono::steady_clock::time_point deadline) {
  if (!from.entry(kSpoolName)) {
    return 0;
  }
  Spool source(product_home, from);
  source.set_busy_timeout(kHandOverBusyTimeout);
  sqlite3* db = source.connection();
  if (single_number(db, kHasMessagesTable) == 0) {
    return 0;
  }
  // Named first, and committed, so that whoever opens this spool after a
  // step cut short can tell which rows reached the target.
  const Claim claim{.token = new_token(), .target = std::string(to_name)};
  {
    SpoolTransaction transaction(db);
    require_kez_shape(db);
    // Must precede write_claim, which deletes the old claim and with it the only link to what an
    // earlier target took.
    settle_handover(db, product_home, kezery);
    if (single_number(db, kAnyMessage) == 0) {
      // Settling may have removed the last rows, so this way out has to commit as well.
      transaction.commit("hand-over: cannot settle an earlier hand-over");
      return 0;
    }
    write_claim(db, claim);
    transaction.commit("hand-over: cannot name the hand-over");
  }
  Spool target(product_home, to);
  target.set_busy_timeout(kHandOverBusyTimeout);
  std::size_t moved = 0;
  // Tested before each step. When time runs out the claim stays with the remaining rows, and the
  // next run settles it before naming its own.
  while (std::chrono::steady_clock::now() < deadline) {
    // Held until the rows are gone from here: no deliver takes them
    // meanwhile.
    SpoolTransaction transaction(db);
    const std::optional<Claim> current = read_claim(db);
    if (!current || current->token != claim.token) {
      break;  // settled by another run meanwhile: the rest waits
    }
    // Starting from 0 is enough, as the rows of earlier steps are already deleted. Messages queued
    // here between steps are picked up too.
    const std::vector<Row> rows = next_rows(db, 0);
    if (!rows.empty()) {
      copy_rows(target.connection(), rows, claim.token);
      // The batch is the lowest ids in the table and the lock keeps others from writing, so this
      // deletes just the rows copied. The target has committed by now; the deletion counts only
      // with the commit below.
      remove_up_to(db, rows.back().id);
      moved += rows.size();
    }
    const bool done = single_number(db, kAnyMessage) == 0;
    if (done) {
      execute(db, kClearClaim);
    }
    transaction.commit("hand-over: cannot remove handed-over messages");
    if (done) {
      break;
    }
  }
  return moved;
}

}  // namespace kez
