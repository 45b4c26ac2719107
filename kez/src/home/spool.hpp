#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sys/dir_fd.hpp"
#include "sys/spool_vfs.hpp"

struct sqlite3;

namespace kez {

/// Sender recorded for version-change notices.
inline constexpr std::string_view kVersionChangeSender = "version-change";

/// The messages table as kez makes it: id is the rowid itself.
inline constexpr const char* kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

/// A perch's message spool (spool.db in the perch directory); throws std::runtime_error on
/// SQLite errors and std::system_error when the spool is not a regular file inside the home.
/// Every file SQLite opens for it goes through the perch's descriptor (sys/spool_vfs.hpp).
class Spool {
 public:
  /// Opens or creates the spool of perch_dir, which must lie inside product_home.
  Spool(const DirFd& product_home, const DirFd& perch_dir);

  /// Appends one message, creating the messages table if needed, in one transaction, and returns
  /// its row id. Throws, storing nothing, unless the row reads back as written in the same
  /// transaction: a trigger, view or rule that drops or rewrites it fails the enqueue.
  std::int64_t enqueue(std::string_view from_id, std::string_view body);

  /// How long a statement waits for another connection to let go of the spool (5 s unless set).
  void set_busy_timeout(std::chrono::milliseconds timeout);

  /// The open connection, for readers of the spool that live in files of their own
  /// (home/spool_delivery.hpp); valid while this object lives.
  sqlite3* connection() const { return db_.get(); }

 private:
  // Throws unless the row id reads back, in this transaction, as from_id and body.
  void require_stored(std::int64_t id, std::string_view from_id, std::string_view body);

  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // Declared first so that it outlives the connection, which may still
  // delete its journal while it closes.
  std::unique_ptr<SpoolVfs> vfs_;
  std::unique_ptr<sqlite3, Closer> db_;
};

/// A write transaction on a spool connection, rolled back unless committed, so that a step that
/// failed or threw leaves the spool as it was. It begins IMMEDIATE: the write lock is taken up
/// front, under the connection's busy timeout, so a second writer waits at the start and then
/// sees this one's work, rather than failing half-way when another connection holds the spool.
/// Throws std::runtime_error when it cannot begin or commit.
class SpoolTransaction {
 public:
  explicit SpoolTransaction(sqlite3* db);
  SpoolTransaction(const SpoolTransaction&) = delete;
  SpoolTransaction& operator=(const SpoolTransaction&) = delete;
  ~SpoolTransaction();

  /// Commits; failing says what was not done (what_failed: "cannot commit spool message").
  void commit(std::string_view what_failed);

 private:
  sqlite3* db_;
  bool committed_ = false;
};

/// Opens the perch's spool and appends one message; returns its row id.
std::int64_t enqueue_message(const DirFd& product_home, const DirFd& perch_dir,
                             std::string_view from_id, std::string_view body);

/// How long one read-only count waits at most for a writer to let go of the spool.
inline constexpr std::chrono::milliseconds kReaderBusyTimeout{500};

/// Messages from from_id in the spool database at db_path, 0 when it has no messages table.
/// Opens it read-only, never creates, deletes or writes any file (no journal, WAL or shm), waits
/// for a writer at most kReaderBusyTimeout and never past deadline; throws std::runtime_error
/// when it cannot be opened or read in time.
std::int64_t count_messages_read_only(
    const std::filesystem::path& db_path, std::string_view from_id,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace kez
