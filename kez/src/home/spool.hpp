#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

struct sqlite3;

namespace kez {

/// Sender recorded for version-change notices.
inline constexpr std::string_view kVersionChangeSender = "version-change";

/// A perch's message spool (<perch dir>/spool.db); throws std::runtime_error on SQLite errors.
class Spool {
 public:
  /// Opens or creates the database at db_path.
  explicit Spool(const std::filesystem::path& db_path);

  /// Appends one message, creating the messages table if needed, in one
  /// transaction; returns its row id.
  std::int64_t enqueue(std::string_view from_id, std::string_view body);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

/// The spool database file of a perch directory.
std::filesystem::path spool_path(const std::filesystem::path& perch_dir);

/// Opens the perch's spool and appends one message; returns its row id.
std::int64_t enqueue_message(const std::filesystem::path& perch_dir, std::string_view from_id,
                             std::string_view body);

/// Messages from from_id in the spool database at db_path, 0 when it has no messages table.
/// Opens it read-only, never creates it and writes nothing, not even a journal; throws
/// std::runtime_error when it cannot be opened or read.
std::int64_t count_messages_read_only(const std::filesystem::path& db_path,
                                      std::string_view from_id);

}  // namespace kez
