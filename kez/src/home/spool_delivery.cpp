#include "home/spool_delivery.hpp"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace kez {
namespace {

constexpr const char* kHasMessagesTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";
constexpr const char* kAnyMessage = "SELECT EXISTS (SELECT 1 FROM messages)";
constexpr const char* kOldestFirst = "SELECT id, from_id, body FROM messages ORDER BY id";
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE id = ?1";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw_sqlite(db, "cannot read the spool");
  }
  return Statement(raw);
}

std::int64_t single_number(sqlite3* db, const char* sql) {
  const Statement statement = prepare(db, sql);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    throw_sqlite(db, "cannot read the spool");
  }
  return sqlite3_column_int64(statement.get(), 0);
}

std::string text_column(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  return text == nullptr ? std::string{} : std::string(text, size);
}

// Reads rows oldest first, keeping only what the batch can hold, so a spool
// that grew large costs one pass and never more memory than the allowance.
QueuedBatch read_batch(sqlite3* db, std::size_t max_bytes, std::size_t separator_bytes) {
  QueuedBatch batch;
  const Statement rows = prepare(db, kOldestFirst);
  std::size_t used = 0;
  for (int step = sqlite3_step(rows.get()); step != SQLITE_DONE; step = sqlite3_step(rows.get())) {
    if (step != SQLITE_ROW) {
      throw_sqlite(db, "cannot read the spool");
    }
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 2));
    if (size > max_bytes) {
      ++batch.oversized;
      continue;
    }
    const std::size_t needed = size + (batch.messages.empty() ? 0 : separator_bytes);
    if (needed > max_bytes - used) {
      break;
    }
    used += needed;
    batch.messages.push_back({.id = sqlite3_column_int64(rows.get(), 0),
                              .from_id = text_column(rows.get(), 1),
                              .body = text_column(rows.get(), 2)});
  }
  return batch;
}

}  // namespace

bool spool_has_messages(const Spool& spool) {
  sqlite3* db = spool.connection();
  return single_number(db, kHasMessagesTable) != 0 && single_number(db, kAnyMessage) != 0;
}

std::size_t hand_over_queued(const Spool& spool, std::size_t max_bytes, std::size_t separator_bytes,
                             const HandOver& hand_over) {
  sqlite3* db = spool.connection();
  // Taken before reading, so a second run waits here and then finds the
  // messages this one delivered already gone; a hand-over that failed, or
  // threw, leaves every message where it was.
  SpoolTransaction transaction(db);
  if (single_number(db, kHasMessagesTable) == 0) {
    return 0;
  }
  const QueuedBatch batch = read_batch(db, max_bytes, separator_bytes);
  if (batch.messages.empty() || !hand_over(batch)) {
    return 0;
  }
  const Statement remove = prepare(db, kDeleteMessage);
  std::size_t removed = 0;
  for (const QueuedMessage& message : batch.messages) {
    sqlite3_reset(remove.get());
    sqlite3_bind_int64(remove.get(), 1, message.id);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
      throw_sqlite(db, "cannot remove a delivered message");
    }
    removed += static_cast<std::size_t>(sqlite3_changes(db));
  }
  transaction.commit("cannot remove the delivered messages");
  return removed;
}

}  // namespace kez
