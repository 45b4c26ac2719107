#include "home/spool_delivery.hpp"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kez {
namespace {

constexpr const char* kHasMessagesTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";
constexpr const char* kAnyMessage = "SELECT EXISTS (SELECT 1 FROM messages)";
constexpr const char* kOldestFirst = "SELECT id, from_id, body FROM messages ORDER BY id";
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE id = ?1";
constexpr const char* kStillThere = "SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1)";

// The shape kez creates (home/spool.cpp): a table whose id is the rowid
// itself, so ids are unique integers, and nothing that runs on a delete.
// In any other shape a delete by id may remove nothing, or more than the row
// handed over, and the next prompt would repeat or lose a notice.
constexpr const char* kNamedMessages = "SELECT count(*) FROM sqlite_master WHERE name = 'messages'";
constexpr const char* kIsTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";
constexpr const char* kKeyColumns =
    "SELECT count(*) FROM pragma_table_info('messages') WHERE pk > 0";
constexpr const char* kIdIsTheKey =
    "SELECT count(*) FROM pragma_table_info('messages') "
    "WHERE name = 'id' AND pk = 1 AND upper(type) = 'INTEGER'";
// A key that is not the rowid ("INTEGER PRIMARY KEY DESC", WITHOUT ROWID)
// has an index of its own.
constexpr const char* kKeyIndexes =
    "SELECT count(*) FROM pragma_index_list('messages') WHERE origin = 'pk'";
constexpr const char* kTriggers =
    "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'messages'";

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

void require_kez_shape(sqlite3* db) {
  const char* foreign = nullptr;
  if (single_number(db, kIsTable) == 0) {
    foreign = "messages is not a table";
  } else if (single_number(db, kKeyColumns) != 1 || single_number(db, kIdIsTheKey) != 1 ||
             single_number(db, kKeyIndexes) != 0) {
    foreign = "its id is not an INTEGER PRIMARY KEY";
  } else if (single_number(db, kTriggers) != 0) {
    foreign = "messages has triggers";
  }
  if (foreign != nullptr) {
    throw SpoolShapeError(std::string("the spool is not in the shape kez makes (") + foreign +
                          "); left as it is, nothing taken from it");
  }
}

namespace {

// Removes exactly the row id, checked: one row changed and none of that id
// left.
void remove_exactly(sqlite3* db, sqlite3_stmt* remove, sqlite3_stmt* still_there, std::int64_t id) {
  sqlite3_reset(remove);
  sqlite3_bind_int64(remove, 1, id);
  if (sqlite3_step(remove) != SQLITE_DONE) {
    throw_sqlite(db, "cannot remove a delivered message");
  }
  sqlite3_reset(still_there);
  sqlite3_bind_int64(still_there, 1, id);
  if (sqlite3_changes(db) != 1 || sqlite3_step(still_there) != SQLITE_ROW ||
      sqlite3_column_int64(still_there, 0) != 0) {
    throw SpoolShapeError("the spool did not remove exactly message " + std::to_string(id) +
                          "; left as it is, nothing taken from it");
  }
}

}  // namespace

bool spool_has_messages(const Spool& spool) {
  sqlite3* db = spool.connection();
  if (single_number(db, kNamedMessages) == 0) {
    return false;
  }
  // A view or anything else by that name may hold messages kez cannot take:
  // counted as holding some, so that it is kept and reported, not passed by.
  return single_number(db, kHasMessagesTable) == 0 || single_number(db, kAnyMessage) != 0;
}

HandedOver hand_over_queued(const Spool& spool, std::size_t max_bytes, std::size_t separator_bytes,
                            const HandOver& hand_over, const BeforeReading& before_reading) {
  sqlite3* db = spool.connection();
  // Taken before reading, so a second run waits here and then finds the
  // messages this one delivered already gone; a hand-over that failed, or
  // threw, leaves every message where it was.
  SpoolTransaction transaction(db);
  if (single_number(db, kNamedMessages) == 0) {
    return {};
  }
  require_kez_shape(db);
  if (before_reading) {
    before_reading();
  }
  const QueuedBatch batch = read_batch(db, max_bytes, separator_bytes);
  HandedOver result{.removed = 0, .oversized = batch.oversized};
  if (batch.messages.empty()) {
    // What before_reading settled is kept.
    transaction.commit("cannot settle the spool");
    return result;
  }
  // Removed, and checked, before the reader gets them: what the reader has
  // is then exactly what the commit takes away.
  const Statement remove = prepare(db, kDeleteMessage);
  const Statement still_there = prepare(db, kStillThere);
  for (const QueuedMessage& message : batch.messages) {
    remove_exactly(db, remove.get(), still_there.get(), message.id);
  }
  if (!hand_over(batch)) {
    return result;
  }
  transaction.commit("cannot remove the delivered messages");
  result.removed = batch.messages.size();
  return result;
}

}  // namespace kez
