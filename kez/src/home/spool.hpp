#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "home/spool_file_calls.hpp"
#include "sys/dir_fd.hpp"

struct sqlite3;

namespace kez {

/// Sender recorded for version-change notices.
inline constexpr std::string_view kVersionChangeSender = "version-change";

/// Tells whether the body of a queued message already says what a new one would.
using RepeatTest = std::function<bool(std::string_view queued_body)>;

/// A perch's message spool (spool.db in the perch directory); throws std::runtime_error on
/// SQLite errors and std::system_error when the spool is not a regular file inside the home.
class Spool {
 public:
  /// Opens or creates the spool of perch_dir, which must lie inside product_home.
  Spool(const DirFd& product_home, const DirFd& perch_dir);

  /// Appends one message, creating the messages table if needed, in one transaction, and returns
  /// its row id. Appends nothing and returns nullopt when repeats accepts the newest message
  /// from from_id. Throws when the insert did not store exactly one row.
  std::optional<std::int64_t> enqueue(std::string_view from_id, std::string_view body,
                                      const RepeatTest& repeats = nullptr);

  /// The open connection, for readers of the spool that live in files of their own
  /// (home/spool_delivery.hpp); valid while this object lives.
  sqlite3* connection() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // Declared first so that it outlives the connection, which may still
  // delete its journal while it closes.
  std::unique_ptr<SpoolFileCalls> file_calls_;
  std::unique_ptr<sqlite3, Closer> db_;
};

/// Opens the perch's spool and appends one message; returns its row id.
std::int64_t enqueue_message(const DirFd& product_home, const DirFd& perch_dir,
                             std::string_view from_id, std::string_view body);

/// Messages from from_id in the spool database at db_path, 0 when it has no messages table.
/// Opens it read-only, never creates it and writes nothing, not even a journal; throws
/// std::runtime_error when it cannot be opened or read.
std::int64_t count_messages_read_only(const std::filesystem::path& db_path,
                                      std::string_view from_id);

}  // namespace kez
