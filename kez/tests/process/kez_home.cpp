/*
 * Lays out a throw-away product home and plugin root on disk and describes kez runs against them.
 * The setup methods write files and spool rows at once, while hook_idle and version_remind start
 * nothing: they return a KezRun that a test may still alter before handing it to run_kez. What the
 * run left behind is then read back from the spools. The temp directory is the only state.
 */
#include "kez_home.hpp"

#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "home/spool.hpp"
#include "sys/dir_fd.hpp"

namespace kez::testing {

std::string spool_integrity(const std::filesystem::path& db_path) {
  // Declared outside the try so the handle outlives it. A failed open becomes the returned text,
  // so a caller comparing with "ok" sees the reason.
  Database db(nullptr, &sqlite3_close);
  try {
    db = open_database(db_path, SQLITE_OPEN_READWRITE);
  } catch (const std::exception& e) {
    return e.what();
  }
  std::string verdict;
  const auto collect = [](void* sink, int columns, char** values, char**) {
    // SQLite calls this once per result row, and the texts are joined without a separator.
    for (int i = 0; i < columns; ++i) {
      *static_cast<std::string*>(sink) += values[i] != nullptr ? values[i] : "NULL";
    }
    return 0;
  };
  if (sqlite3_exec(db.get(), "PRAGMA integrity_check", collect, &verdict, nullptr) != SQLITE_OK) {
    return std::string("cannot check: ") + sqlite3_errmsg(db.get());
  }
  return verdict;
}

KezHome::KezHome() {
  std::filesystem::create_directories(home());
  write_text(plugin() / "CHANGELOG.md", kSixEntryChangelog);
}

void KezHome::add_perch(std::string_view id, std::string_view session,
                        std::string_view mode) const {
  write_text(perch_dir(id) / "info.json",
             nlohmann::json{{"kez_id", id}, {"mode", mode}, {"session_id", session}}.dump());
}

void KezHome::queue(std::string_view id, std::string_view from_id, std::string_view body) const {
  const DirFd home_dir = DirFd::open_path(home(), false);
  // A missing kezery directory is created, but the perch is not: value() throws when open_dir
  // yields none, so add_perch comes first.
  const std::optional<DirFd> perch = home_dir.open_or_create_dir("kezery").open_dir(id);
  enqueue_message(home_dir, perch.value(), from_id, body);
}

void KezHome::record(std::string_view version) const {
  write_text(sentinel(), recorded(version));
}

KezRun KezHome::hook_idle(std::string_view session, std::string_view version) const {
  KezRun run;
  run.args = {"hook-idle"};
  run.env = {{"HOME", root().string()},
             {"QMB_HOME", home().string()},
             {"CLAUDE_PLUGIN_ROOT", plugin().string()},
             {"QMB_OVERRIDE_PKG_VERSION", std::string(version)}};
  run.input = payload(session);
  return run;
}

KezRun KezHome::version_remind(std::string_view version) const {
  KezRun run;
  run.args = {"version-remind", std::string(version)};
  run.env = {{"HOME", root().string()}, {"QMB_HOME", home().string()}};
  return run;
}

std::size_t KezHome::total_rows() const {
  std::size_t rows = 0;
  std::error_code error;
  // When kezery cannot be opened the loop never runs and the count is 0.
  for (std::filesystem::directory_iterator it(home() / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    // symlink_status does not follow links, so a perch that is a link is skipped.
    if (it->symlink_status().type() == std::filesystem::file_type::directory) {
      rows += read_spool(it->path() / "spool.db").size();
    }
  }
  return rows;
}

}  // namespace kez::testing
