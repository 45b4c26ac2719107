#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform_support.hpp"
#include "sys/dir_fd.hpp"
#include "text/semver.hpp"

/// Expects `statement` to throw `type` whose what() is exactly `message`: people read that
/// text, so a test that checks only the type would let its wording rot.
#define EXPECT_THROW_MSG(statement, type, message)                                          \
  do {                                                                                      \
    try {                                                                                   \
      statement;                                                                            \
      ADD_FAILURE() << "expected " #statement " to throw " #type;                           \
    } catch (const type& thrown_) {                                                         \
      EXPECT_EQ(std::string_view(thrown_.what()), std::string_view(message)) << #statement; \
    }                                                                                       \
  } while (false)

namespace kez::testing {

/// `text` as a version; only for texts the test knows to be valid.
inline SemVer v(std::string_view text) {
  return parse_semver(text).value();
}

/// The sentinel bytes kez writes for version.
inline std::string recorded(std::string_view version) {
  return R"({"version":")" + std::string(version) + R"("})";
}

/// The Stop-hook payload for session.
inline std::string payload(std::string_view session) {
  return nlohmann::json{{"session_id", session}, {"stop_hook_active", false}}.dump();
}

/// Gives the owner full access to `path` and every directory below it, so a
/// test that made parts of a tree read-only can still delete all of it.
inline void make_removable(const std::filesystem::path& path) noexcept {
  std::error_code error;
  if (std::filesystem::symlink_status(path, error).type() !=
      std::filesystem::file_type::directory) {
    return;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    make_removable(it->path());
  }
}

/// Removes path with everything in it, read-only parts included. Under wine every Windows call
/// follows a Unix symlink a test planted (see plant_symlink), and GCC's remove_all goes round for
/// ever on one left dangling, so there the tree is removed beside wine, never through a link.
inline void remove_test_tree(const std::filesystem::path& path) {
#ifdef _WIN32
  if (const std::string unix_path = wine_unix_path(path); !unix_path.empty()) {
    run_wine_host_command({"/bin/chmod", "-R", "u+rwx", unix_path});
    if (run_wine_host_command({"/bin/rm", "-rf", unix_path})) {
      return;
    }
  }
#endif
  make_removable(path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

/// A fresh directory under the system temp dir, removed with everything in
/// it, read-only parts included.
class TempDir {
 public:
  TempDir() : path_(make_temp_dir(std::filesystem::temp_directory_path(), "kez-test-")) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove_test_tree(path_); }

  /// The directory itself.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// True when the tests can plant symlinks here (see plant_symlink); found out once.
inline bool can_plant_symlinks() {
  static const bool can = [] {
    const TempDir probe;
    return plant_symlink(probe.path() / "target", probe.path() / "link");
  }();
  return can;
}

/// Skips the test where it cannot plant the symlinks it is about.
#define SKIP_WITHOUT_SYMLINKS()                                                               \
  if (!kez::testing::can_plant_symlinks())                                                    \
  GTEST_SKIP() << "no symlinks can be made here: Windows allows them only in developer mode " \
                  "or to an administrator"

/// A throw-away home holding one perch folder, both opened as kez opens them.
struct PerchHome {
  PerchHome()
      : home(DirFd::open_path(root.path(), false)),
        perch(home.open_or_create_dir("perch")),
        spool(root.path() / "perch" / "spool.db") {}

  TempDir root;
  DirFd home;
  DirFd perch;
  std::filesystem::path spool;  ///< the perch's spool database, which may not exist yet
};

/// Writes content to path exactly (creating parent directories).
inline void write_text(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

/// The exact bytes of the file at path.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The names in dir, sorted.
inline std::vector<std::string> sorted_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

/// An open SQLite connection, closed when it goes.
using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

/// Opens the database at db_path with flags; throws when it cannot.
inline Database open_database(const std::filesystem::path& db_path, int flags) {
  sqlite3* raw = nullptr;
  // SQLite takes UTF-8 names everywhere; Windows paths are wide.
  const std::u8string name = db_path.u8string();
  const int opened =
      sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags, nullptr);
  Database db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) {
    throw std::runtime_error("cannot open " + db_path.string() + ": " +
                             (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  return db;
}

/// One row of a perch's spool, as a listener would read it.
struct SpoolRow {
  std::int64_t id;
  std::string from_id;
  std::string body;
  bool has_created_at;

  friend bool operator==(const SpoolRow&, const SpoolRow&) = default;
};

/// All messages of the spool database at db_path, oldest first; empty when it does not exist.
inline std::vector<SpoolRow> read_spool(const std::filesystem::path& db_path) {
  std::vector<SpoolRow> rows;
  if (!std::filesystem::is_regular_file(db_path)) {
    return rows;
  }
  const Database db = open_database(db_path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT id, from_id, body, coalesce(created_at, '') <> '' "
                         "FROM messages ORDER BY id",
                         -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                             &sqlite3_finalize);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(raw, 0),
                    reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)),
                    sqlite3_column_int(raw, 3) == 1});
  }
  return rows;
}

/// Runs sql on the database at db_path; throws with SQLite's message when it fails.
inline void execute_sql(const std::filesystem::path& db_path, const std::string& sql) {
  const Database db = open_database(db_path, SQLITE_OPEN_READWRITE);
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
}

/// The one number sql answers on the database at db_path.
inline std::int64_t query_number(const std::filesystem::path& db_path, const std::string& sql) {
  const Database db = open_database(db_path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                             &sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  return sqlite3_column_int64(raw, 0);
}

/// The six-release changelog of the test plugin (312 bytes).
inline constexpr std::string_view kSixEntryChangelog =
    "# Changelog\n\n"
    "## [1.10.10] - 2026-05-16\n\n- Multi-step test entry for 1.10.10.\n\n"
    "## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n\n"
    "## [1.10.8] - 2026-05-14\n\n- Entry for 1.10.8.\n\n"
    "## [1.10.7] - 2026-05-13\n\n- Entry for 1.10.7.\n\n"
    "## [1.10.6] - 2026-05-12\n\n- Entry for 1.10.6.\n\n"
    "## [1.10.5] - 2026-05-11\n\n- Entry for 1.10.5.\n";
static_assert(kSixEntryChangelog.size() == 312);

/// A changelog that only knows 1.10.9 (59 bytes).
inline constexpr std::string_view kSingleEntryChangelog =
    "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n";
static_assert(kSingleEntryChangelog.size() == 59);

}  // namespace kez::testing
