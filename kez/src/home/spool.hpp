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

}  // namespace kez
