#include "home/spool.hpp"

#include <sqlite3.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace kez {
namespace {

// The listener may hold the database while it drains messages; waiting a
// little beats dropping the notice.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kInsertMessage = "INSERT INTO messages (from_id, body) VALUES (?1, ?2)";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw_sqlite(db, "cannot prepare spool statement");
  }
  return Statement(raw);
}

void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("spool message too large");
  }
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw_sqlite(db, "cannot bind spool parameter");
  }
}

void execute(sqlite3* db, const char* sql, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw_sqlite(db, what);
  }
}

// Rolls back unless committed, so a failed enqueue leaves the spool as it was.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock up front, under the busy timeout, rather
    // than failing half-way when a reader holds the database.
    execute(db_, "BEGIN IMMEDIATE", "cannot start a spool transaction");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (!committed_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  void commit() {
    execute(db_, "COMMIT", "cannot commit spool message");
    committed_ = true;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

}  // namespace

void Spool::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Spool::Spool(const std::filesystem::path& db_path) {
  sqlite3* raw = nullptr;
  const int result =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // sqlite hands back a handle even when opening fails; own it either way.
  db_.reset(raw);
  if (result != SQLITE_OK) {
    throw_sqlite(db_.get(), "cannot open spool " + db_path.string());
  }
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
}

std::int64_t Spool::enqueue(std::string_view from_id, std::string_view body) {
  // Creating the table and inserting share one transaction: a new spool
  // costs one round of disk syncs instead of two, and is never left with a
  // table but no message.
  WriteTransaction transaction(db_.get());
  execute(db_.get(), kCreateTable, "cannot create spool table");
  Statement insert = prepare(db_.get(), kInsertMessage);
  bind_text(db_.get(), insert.get(), 1, from_id);
  bind_text(db_.get(), insert.get(), 2, body);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    throw_sqlite(db_.get(), "cannot enqueue spool message");
  }
  const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
  transaction.commit();
  return id;
}

std::filesystem::path spool_path(const std::filesystem::path& perch_dir) {
  return perch_dir / "spool.db";
}

std::int64_t enqueue_message(const std::filesystem::path& perch_dir, std::string_view from_id,
                             std::string_view body) {
  return Spool(spool_path(perch_dir)).enqueue(from_id, body);
}

}  // namespace kez
