/*
 * Supplies the tools with which a fault disturbs a kez run: plain descriptor and file access,
 * reading and changing the perches' SQLite spools, helper processes that outlive kez, and a
 * picture of the run itself. StandInRun::observe takes that picture before kez runs, and
 * observe_after compares the spools with it afterwards to find the rows the run added, so the two
 * must be called in that order. The spool functions open a connection of their own for each call
 * and keep none. Where a step cannot be carried out, die ends the process with status 125.
 */
#include "stand_in.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "suite_check_protocol.hpp"

namespace suite_check {

namespace fs = std::filesystem;

namespace {

// sqlite3_close_v2 accepts a connection that still has statements and lets it go once the last is
// finalized, so the order in which a Db and its Statements are destroyed does not matter.
struct DbCloser {
  void operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// An existing spool read-only (nothing when absent), or any spool for
/// writing, created with kez's table when `write`.
Db open_spool(const fs::path& path, bool write) {
  std::error_code error;
  if (!write && !fs::is_regular_file(path, error))
    return nullptr;
  sqlite3* raw = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const int result = ::sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a connection even when opening fails, so it is owned before the
  // result is looked at; otherwise the early return would leak it.
  Db db(raw);
  if (result != SQLITE_OK) {
    if (write)
      die("cannot open " + path.string());
    return nullptr;
  }
  ::sqlite3_busy_timeout(raw, 5000);
  // A fault may write to a spool that kez has not created yet, so the table is made here when
  // missing; an existing one stays as it is.
  if (write) {
    const char* create =
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";
    if (::sqlite3_exec(raw, create, nullptr, nullptr, nullptr) != SQLITE_OK)
      die("cannot create the spool table in " + path.string());
  }
  return db;
}

// Gives null when the SQL does not compile, for instance because the table is missing. execute
// treats that as fatal, version_change_rows as a spool without rows.
Statement prepare(const Db& db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (::sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    ::sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so the view need not outlive this call.
void bind(const Statement& statement, int index, std::string_view text) {
  ::sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

// The texts fill ?1, ?2 and so on, and the id takes the next number: ?2 after one text in
// set_body, ?1 after none in delete_row.
void execute(const Db& db, const char* sql, std::initializer_list<std::string_view> texts,
             std::optional<std::int64_t> id = std::nullopt) {
  const Statement statement = prepare(db, sql);
  if (!statement)
    die(std::string("cannot prepare ") + sql);
  int index = 1;
  for (const std::string_view text : texts)
    bind(statement, index++, text);
  if (id)
    ::sqlite3_bind_int64(statement.get(), index, *id);
  // Only SQLITE_DONE counts as success, so this suits statements that return no rows; a SELECT
  // that finds one would end in die.
  if (::sqlite3_step(statement.get()) != SQLITE_DONE)
    die(std::string("cannot run ") + sql);
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Does not return, and callers rely on it: they go straight on to use the value they have just
// checked.
void die(const std::string& what) {
  std::cerr << "fault_kez: " << what << '\n';
  std::exit(125);
}

// write may take only part of the bytes. If 65536 of 100000 are accepted, the remaining 34464 go
// into the next round; a call interrupted by a signal is repeated.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      die(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string read_all(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    // End of input and a read error both end here with the bytes read so far, so the caller cannot
    // tell them apart.
    if (got <= 0)
      return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string bytes = read_all(fd);
  ::close(fd);
  return bytes;
}

// The file is not emptied unless flags includes O_TRUNC: without it or O_APPEND, writing starts at
// the front and the tail of a longer file stays. mode counts only when the file is created, and
// the umask reduces it.
void write_file(const fs::path& path, std::string_view bytes, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0)
    die("cannot write " + path.string() + ": " + std::strerror(errno));
  write_all(fd, bytes);
  ::close(fd);
}

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, as an empty text is found
// everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Returns numbers so that versions compare by value: 1.10.10 is above 1.10.9, although as text it
// sorts below.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> plain_semver(
    std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos)
      return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    // "0" is a valid part, but an empty one or one with a leading zero such as "01" is not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    const auto [last, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    // The error covers a number too large for 64 bits; the position covers trailing text, as in
    // "3-rc1".
    if (error != std::errc{} || last != digits.data() + digits.size())
      return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return std::tuple{parts[0], parts[1], parts[2]};
}

std::optional<std::string> sentinel_version(const std::string& text) {
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // takes the same way out as a JSON list or number.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object())
    return std::nullopt;
  const auto version = parsed.find("version");
  if (version == parsed.end() || !version->is_string())
    return std::nullopt;
  const std::string value = version->get<std::string>();
  return plain_semver(value) ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<fs::path> perch_directories(const fs::path& home) {
  std::vector<fs::path> perches;
  std::error_code error;
  // A missing kezery folder sets error and yields an empty list. An error midway ends the walk
  // with the perches found so far.
  for (fs::directory_iterator it(home / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code entry_error;
    if (it->is_directory(entry_error))
      perches.push_back(it->path());
  }
  // The file system lists entries in no fixed order; sorting makes the row order and the choice in
  // listener_pid repeatable.
  std::ranges::sort(perches);
  return perches;
}

std::vector<SpoolRow> version_change_rows(const fs::path& home) {
  std::vector<SpoolRow> rows;
  for (const fs::path& perch : perch_directories(home)) {
    const fs::path path = perch / "spool.db";
    const Db db = open_spool(path, false);
    if (!db)
      continue;
    const Statement query =
        prepare(db, "SELECT id, body FROM messages WHERE from_id = 'version-change' ORDER BY id");
    while (query && ::sqlite3_step(query.get()) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(query.get(), 1));
      // The size is asked for after the text because fetching the text may convert the value. The
      // pointer holds only until the next step, so the body is copied.
      const auto size = static_cast<std::size_t>(::sqlite3_column_bytes(query.get(), 1));
      rows.push_back({path, ::sqlite3_column_int64(query.get(), 0),
                      text == nullptr ? std::string{} : std::string(text, size)});
    }
  }
  return rows;
}

void insert_row(const fs::path& spool, std::string_view body) {
  execute(open_spool(spool, true),
          "INSERT INTO messages (from_id, body) VALUES ('version-change', ?1)", {body});
}

// sqlite3_exec accepts several statements separated by semicolons, and the spool and its table are
// created first when missing.
void run_sql(const fs::path& spool, const char* sql) {
  const Db db = open_spool(spool, true);
  if (::sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    die(std::string("cannot run ") + sql + " on " + spool.string());
}

void set_body(const SpoolRow& row, std::string_view body) {
  execute(open_spool(row.spool, true), "UPDATE messages SET body = ?1 WHERE id = ?2", {body},
          row.id);
}

void delete_row(const SpoolRow& row) {
  execute(open_spool(row.spool, true), "DELETE FROM messages WHERE id = ?1", {}, row.id);
}

fs::path output_directory() {
  const std::optional<std::string> directory = env(suite_check::kOutputDirVariable);
  if (!directory || directory->empty())
    die(std::string(suite_check::kOutputDirVariable) + " must be set for this fault");
  return *directory;
}

void write_pid_file(std::string_view name, pid_t pid) {
  write_file(output_directory() / name, std::to_string(pid));
}

void sleep_forever() {
  // pause returns after a handled signal, hence the loop.
  for (;;)
    ::pause();
}

void start_helper(int delay_ms, void (*work)(const fs::path& home), const fs::path& home) {
  const pid_t helper = ::fork();
  if (helper < 0)
    die(std::string("fork: ") + std::strerror(errno));
  // The parent records the pid and goes on as kez; the child runs the rest of this function and
  // never returns to the caller.
  if (helper > 0) {
    write_pid_file(kHelperPidFile, helper);
    return;
  }
  const pid_t kez = ::getppid();
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Without this the helper would keep kez's pipes open, and whoever reads them would see no end
  // of output until the helper ended.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    ::dup2(null, fd);
  // The delay counts from kez's end, however slow the machine: once kez has
  // exited, this helper has another parent.
  while (::getppid() == kez)
    ::usleep(1000);
  ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  // The _exit that follows skips the exit handlers and buffered output inherited through fork,
  // which belong to the parent.
  work(home);
  ::_exit(0);
}

// Each level is made relative to its parent's descriptor, so the depth is not bound by the longest
// path the system accepts. Only the current level stays open.
void make_deep_tree(const fs::path& home, int depth) {
  int directory = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && directory >= 0; ++level) {
    if (::mkdirat(directory, "d", 0755) != 0)
      die(std::string("mkdirat: ") + std::strerror(errno));
    const int next = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    // A failed openat leaves -1 here, which ends the loop and is reported after it.
    directory = next;
  }
  if (directory < 0)
    die(std::string("openat: ") + std::strerror(errno));
  ::close(directory);
}

// Takes the first perch, in sorted order, whose info.json holds a non-negative integer pid;
// unreadable or malformed files are passed over. Without one, the process that started this one is
// used.
pid_t listener_pid(const fs::path& home) {
  for (const fs::path& perch : perch_directories(home)) {
    const nlohmann::json info =
        nlohmann::json::parse(read_file(perch / "info.json").value_or(""), nullptr, false);
    if (info.is_object() && info.contains("pid") && info["pid"].is_number_unsigned())
      return info["pid"].get<pid_t>();
  }
  return ::getppid();
}

bool changelog_has_section(const std::string& version) {
  const std::optional<std::string> root = env("CLAUDE_PLUGIN_ROOT");
  if (!root)
    return false;
  const std::optional<std::string> changelog = read_file(fs::path(*root) / "CHANGELOG.md");
  if (!changelog)
    return false;
  std::string_view text = *changelog;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // The closing bracket, the end of the line or the space after the version keeps 1.10.1 from
    // matching a heading for 1.10.10.
    if (line.starts_with("## [" + version + "]") || line == "## " + version ||
        line.starts_with("## " + version + " "))
      return true;
    if (newline == std::string_view::npos)
      break;
    text.remove_prefix(newline + 1);
  }
  return false;
}

StandInRun StandInRun::observe(int argc, char** argv) {
  StandInRun run;
  run.argc = argc;
  run.argv = argv;
  run.command = argc > 1 ? argv[1] : "";
  // This drains standard input up to its end, so a kez started later can get the bytes only from
  // input.
  run.input = read_all(STDIN_FILENO);
  const std::optional<std::string> home_text = env("QMB_HOME");
  if (home_text && !home_text->empty()) {
    run.home = fs::path(*home_text);
    run.sentinel_path = *run.home / "last-seen-version.json";
    run.sentinel_before = read_file(*run.sentinel_path);
    run.rows_before = version_change_rows(*run.home);
  }
  run.running = env("QMB_OVERRIDE_PKG_VERSION").value_or("");
  // A missing sentinel is not malformed; only one that exists without a plain version is.
  run.sentinel_malformed = run.sentinel_before && !sentinel_version(*run.sentinel_before);
  return run;
}

void StandInRun::observe_after(int wait_status) {
  status = wait_status;
  const std::vector<SpoolRow> rows_after =
      home ? version_change_rows(*home) : std::vector<SpoolRow>{};
  notice = command == "hook-idle" && rows_after.size() > rows_before.size();
  for (const SpoolRow& row : rows_after) {
    // Ids are unique only within one spool, so a row is known by spool and id together: id 1 in a
    // second perch is still new. A changed body does not make a row new.
    const bool old = std::ranges::any_of(rows_before, [&](const SpoolRow& before) {
      return before.spool == row.spool && before.id == row.id;
    });
    if (!old)
      emitted.push_back(row);
  }
}

}  // namespace suite_check
