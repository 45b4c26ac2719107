#include "home/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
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

constexpr const char* kHasMessagesTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

constexpr const char* kCountMessagesFrom = "SELECT count(*) FROM messages WHERE from_id = ?1";

constexpr const char* kReadBack = "SELECT from_id, body FROM main.messages WHERE rowid = ?1";

// Spool connections keep sorts and statement journals in memory: a temp file
// would lie outside the perch.
constexpr const char* kTempStoreInMemory = "PRAGMA temp_store = MEMORY";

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

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto [dir_end, path_at] = std::ranges::mismatch(dir, path);
  return dir_end == dir.end() && path_at != path.end();
}

// A journal comes and goes with every transaction of another writer: one
// that vanished between the look and the access check is no fault. Only a
// file that is there and unusable at both of two looks is one.
bool unusable_side_file(const DirFd& perch_dir, const std::string& name) {
  for (int look = 0; look < 2; ++look) {
    const std::optional<EntryInfo> info = perch_dir.entry(name);
    if (!info || info->kind != EntryKind::File || perch_dir.readable_and_writable(name)) {
      return false;
    }
  }
  return true;
}

// The spool layer keeps every file in the perch whatever its path does later;
// this check refuses a perch that was already moved out of the home, and a
// spool that is there but is no regular file, with a message naming it
// rather than SQLite's "unable to open database file".
void require_spool_in_home(const DirFd& product_home, const DirFd& perch_dir) {
  // An earlier run under umask 0777, or as root, may have left the spool
  // where neither kez nor the listener can write it.
  perch_dir.repair_access(kSpoolName, kPrivateFileMode);
  // The same goes for what SQLite keeps beside it: a journal, WAL or
  // shared-memory file kez cannot write fails every write to the spool, so
  // one that cannot be repaired is named here rather than left to SQLite's
  // vaguer error.
  for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    const std::string name = std::string(kSpoolName) + std::string(suffix);
    perch_dir.repair_access(name, kPrivateFileMode);
    if (unusable_side_file(perch_dir, name)) {
      throw_error(std::errc::permission_denied,
                  perch_dir.path_of(name).string() +
                      " cannot be written by kez's user (left by a run as another user?)");
    }
  }
  if (perch_dir.entry(kSpoolName)) {
    perch_dir.open_file(kSpoolName, OpenIntent::Read);
  }
  if (!lies_inside(perch_dir.real_path(), product_home.real_path())) {
    throw_error(std::errc::cross_device_link,
                perch_dir.path().string() + " is no longer inside " + product_home.path().string());
  }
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

SpoolTransaction::SpoolTransaction(sqlite3* db) : db_(db) {
  execute(db_, "BEGIN IMMEDIATE", "cannot start a spool transaction");
}

SpoolTransaction::~SpoolTransaction() {
  if (!committed_) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void SpoolTransaction::commit(std::string_view what_failed) {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // SQLite lowers and releases its lock only after the journal is gone, so
    // a failure to do so comes after the commit is durable: it ended the
    // transaction, not the change. Taken for a failed commit, it would have
    // a stop queue its notice again and deliver drop what it printed.
    const int code = sqlite3_extended_errcode(db_);
    const bool durable = (code == SQLITE_IOERR_UNLOCK || code == SQLITE_IOERR_RDLOCK) &&
                         sqlite3_get_autocommit(db_) != 0;
    if (!durable) {
      throw_sqlite(db_, std::string(what_failed));
    }
  }
  committed_ = true;
}

void Spool::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Spool::Spool(const DirFd& product_home, const DirFd& perch_dir) {
  require_spool_in_home(product_home, perch_dir);
  vfs_ = std::make_unique<SpoolVfs>(perch_dir, kSpoolName, SpoolAccess::ReadWrite);
  sqlite3* raw = nullptr;
  const int result = sqlite3_open_v2(
      vfs_->database_path().c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, vfs_->vfs_name());
  // sqlite hands back a handle even when opening fails; own it either way.
  db_.reset(raw);
  if (result != SQLITE_OK) {
    throw_sqlite(db_.get(), "cannot open spool " + perch_dir.path_of(kSpoolName).string());
  }
  execute(db_.get(), kTempStoreInMemory, "cannot set up spool connection");
  // A notice counts as queued once its transaction commits and the sentinel
  // moves on: the commit must reach storage, however this system gets there.
  if (const char* durable = spool_durability_pragmas(); durable != nullptr) {
    execute(db_.get(), durable, "cannot set up spool connection");
  }
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
}

void Spool::set_busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

std::int64_t Spool::enqueue(std::string_view from_id, std::string_view body) {
  // Creating the table and inserting share one transaction: a new spool
  // costs one round of disk syncs instead of two, and is never left with a
  // table but no message.
  SpoolTransaction transaction(db_.get());
  execute(db_.get(), kCreateMessagesTable, "cannot create spool table");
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
  // What triggers do is not counted in sqlite3_changes: one that deletes or
  // rewrites the new row shows only when the row is read back.
  require_stored(id, from_id, body);
  transaction.commit("cannot commit spool message");
  return id;
}

void Spool::require_stored(std::int64_t id, std::string_view from_id, std::string_view body) {
  Statement read_back = prepare(db_.get(), kReadBack);
  if (sqlite3_bind_int64(read_back.get(), 1, id) != SQLITE_OK) {
    throw_sqlite(db_.get(), "cannot bind spool parameter");
  }
  const int step = sqlite3_step(read_back.get());
  if (step == SQLITE_DONE) {
    throw std::runtime_error("spool message not stored: the new row is gone");
  }
  if (step != SQLITE_ROW) {
    throw_sqlite(db_.get(), "cannot read the new spool row back");
  }
  const auto column = [&](int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read_back.get(), index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(read_back.get(), index));
    return text == nullptr ? std::string_view{} : std::string_view(text, size);
  };
  if (sqlite3_column_type(read_back.get(), 0) != SQLITE_TEXT ||
      sqlite3_column_type(read_back.get(), 1) != SQLITE_TEXT || column(0) != from_id ||
      column(1) != body) {
    throw std::runtime_error("spool message not stored: the new row reads back changed");
  }
}

std::int64_t enqueue_message(const DirFd& product_home, const DirFd& perch_dir,
                             std::string_view from_id, std::string_view body) {
  return Spool(product_home, perch_dir).enqueue(from_id, body);
}

namespace {

using Reader = std::unique_ptr<sqlite3, ReaderCloser>;

Reader open_reader(const SpoolVfs& vfs, const std::string& parameters,
                   const std::filesystem::path& db_path) {
  sqlite3* raw = nullptr;
  const std::string uri = vfs.database_uri(parameters);
  const int result =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs.vfs_name());
  Reader db(raw);
  if (result != SQLITE_OK) {
    throw_sqlite(db.get(), "cannot open spool " + db_path.string());
  }
  execute(db.get(), kTempStoreInMemory, "cannot set up spool connection");
  return db;
}

std::int64_t count_in(sqlite3* db, std::string_view from_id) {
  const Statement has_table = prepare(db, kHasMessagesTable);
  if (single_count(db, has_table.get()) == 0) {
    return 0;
  }
  const Statement count = prepare(db, kCountMessagesFrom);
  bind_text(db, count.get(), 1, from_id);
  return single_count(db, count.get());
}

bool has_content(const DirFd& dir, const std::string& name) {
  const std::optional<EntryInfo> info = dir.entry(name);
  return info && (info->kind != EntryKind::File || info->size > 0);
}

}  // namespace

std::int64_t count_messages_read_only(const std::filesystem::path& db_path,
                                      std::string_view from_id,
                                      std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) {
    throw std::runtime_error("not read: no time left for it");
  }
  const auto wait =
      std::min<std::chrono::steady_clock::duration>(kReaderBusyTimeout, deadline - now);
  const DirFd perch = DirFd::open_path(db_path.parent_path(), false);
  const std::string name = db_path.filename().string();
  const SpoolVfs vfs(perch, name, SpoolAccess::ReadOnly);
  // The layer creates, writes and deletes nothing, and the shared-memory
  // file is only ever opened read-only; SQLite then reads a WAL spool
  // without writing its index, and refuses a hot journal it may not roll back.
  try {
    const Reader db = open_reader(vfs, "readonly_shm=1", db_path);
    sqlite3_busy_timeout(
        db.get(),
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    return count_in(db.get(), from_id);
  } catch (const std::runtime_error&) {
    // A WAL spool closed cleanly has no -wal and no -shm, and a reader may
    // not create them; everything is then in the database file itself,
    // which can be read as it stands without a lock.
    if (has_content(perch, name + "-wal") || has_content(perch, name + "-journal")) {
      throw;
    }
  }
  const Reader db = open_reader(vfs, "immutable=1", db_path);
  return count_in(db.get(), from_id);
}

}  // namespace kez
