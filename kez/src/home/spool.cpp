#include "home/spool.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>

#include "home/layout.hpp"
#include "sys/errno_error.hpp"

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

constexpr const char* kHasMessagesTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

constexpr const char* kCountMessagesFrom = "SELECT count(*) FROM messages WHERE from_id = ?1";

// How long a reader waits for a writer to finish its transaction.
constexpr int kReaderBusyTimeoutMs = 2000;

constexpr const char* kInsertMessage = "INSERT INTO messages (from_id, body) VALUES (?1, ?2)";

constexpr const char* kNewestFromSender =
    "SELECT body FROM messages WHERE from_id = ?1 ORDER BY id DESC LIMIT 1";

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

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto [dir_end, path_at] = std::ranges::mismatch(dir, path);
  return dir_end == dir.end() && path_at != path.end();
}

void require_same_directory(const std::filesystem::path& path, const DirFd& dir) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !same_file(info, dir.status())) {
    throw_errno(ESTALE, dir.path().string() + " moved while kez opened its spool");
  }
}

// SQLite opens files by name and canonicalises the name first, so the usual
// /proc/self/fd/<dir>/spool.db trick ends in a path lookup all the same. So the
// name is made sound instead: the kernel's own name for the perch directory
// (absolute, free of symlinks), which must name the very directory kez walked
// to and lie inside the home's, with SQLITE_OPEN_NOFOLLOW refusing any symlink
// along it, the database's and its journal's included. Checking the name
// again once the file is open catches a directory moved in between.
std::filesystem::path sound_spool_path(const DirFd& product_home, const DirFd& perch_dir) {
  if (perch_dir.stat_entry(kSpoolName)) {
    // Throws unless it is a regular file, before SQLite can block on a FIFO.
    perch_dir.open_file(kSpoolName, O_RDONLY);
  }
  const std::filesystem::path dir = perch_dir.real_path();
  if (!lies_inside(dir, product_home.real_path())) {
    throw_errno(EXDEV,
                perch_dir.path().string() + " is no longer inside " + product_home.path().string());
  }
  require_same_directory(dir, perch_dir);
  return dir / kSpoolName;
}

struct ReaderCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::int64_t single_count(sqlite3* db, sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_ROW) {
    throw_sqlite(db, "cannot read spool");
  }
  return sqlite3_column_int64(statement, 0);
}

}  // namespace

void Spool::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Spool::Spool(const DirFd& product_home, const DirFd& perch_dir) {
  const std::filesystem::path db_path = sound_spool_path(product_home, perch_dir);
  file_calls_ = std::make_unique<SpoolFileCalls>(perch_dir, db_path.parent_path().string());
  sqlite3* raw = nullptr;
  const int result =
      sqlite3_open_v2(db_path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // sqlite hands back a handle even when opening fails; own it either way.
  db_.reset(raw);
  if (result != SQLITE_OK) {
    throw_sqlite(db_.get(), "cannot open spool " + perch_dir.path_of(kSpoolName).string());
  }
  require_same_directory(db_path.parent_path(), perch_dir);
  struct stat opened {};
  const std::optional<struct stat> walked = perch_dir.stat_entry(kSpoolName);
  if (::lstat(db_path.c_str(), &opened) != 0 || !walked || !same_file(opened, *walked)) {
    throw_errno(ESTALE, perch_dir.path_of(kSpoolName).string() + " changed while kez opened it");
  }
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
}

std::optional<std::int64_t> Spool::enqueue(std::string_view from_id, std::string_view body,
                                           const RepeatTest& repeats) {
  // Creating the table and inserting share one transaction: a new spool
  // costs one round of disk syncs instead of two, and is never left with a
  // table but no message.
  WriteTransaction transaction(db_.get());
  execute(db_.get(), kCreateTable, "cannot create spool table");
  if (repeats) {
    Statement newest = prepare(db_.get(), kNewestFromSender);
    bind_text(db_.get(), newest.get(), 1, from_id);
    const int step = sqlite3_step(newest.get());
    if (step == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(newest.get(), 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(newest.get(), 0));
      if (text != nullptr && repeats(std::string_view(text, size))) {
        return std::nullopt;
      }
    } else if (step != SQLITE_DONE) {
      throw_sqlite(db_.get(), "cannot read the spool");
    }
  }
  Statement insert = prepare(db_.get(), kInsertMessage);
  bind_text(db_.get(), insert.get(), 1, from_id);
  bind_text(db_.get(), insert.get(), 2, body);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    throw_sqlite(db_.get(), "cannot enqueue spool message");
  }
  // A trigger or a view in place of the table can swallow the insert and
  // still report success; only a changed row is a queued message.
  if (sqlite3_changes(db_.get()) != 1) {
    throw std::runtime_error("spool message not stored: the insert changed no row");
  }
  const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
  transaction.commit();
  return id;
}

std::int64_t enqueue_message(const DirFd& product_home, const DirFd& perch_dir,
                             std::string_view from_id, std::string_view body) {
  // Without a repeat test the message is always stored.
  if (const std::optional<std::int64_t> id =
          Spool(product_home, perch_dir).enqueue(from_id, body)) {
    return *id;
  }
  throw std::logic_error("spool message not stored without a repeat test");
}

std::int64_t count_messages_read_only(const std::filesystem::path& db_path,
                                      std::string_view from_id) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file stays missing; read-only, SQLite
  // refuses to roll back a hot journal rather than touching the file.
  const int result =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  const std::unique_ptr<sqlite3, ReaderCloser> db(raw);
  if (result != SQLITE_OK) {
    throw_sqlite(db.get(), "cannot open spool " + db_path.string());
  }
  sqlite3_busy_timeout(db.get(), kReaderBusyTimeoutMs);
  const Statement has_table = prepare(db.get(), kHasMessagesTable);
  if (single_count(db.get(), has_table.get()) == 0) {
    return 0;
  }
  const Statement count = prepare(db.get(), kCountMessagesFrom);
  bind_text(db.get(), count.get(), 1, from_id);
  return single_count(db.get(), count.get());
}

}  // namespace kez
