// fault_kez: a stand-in for kez, for the suite's self-check only.
//
// The check copies this program under the name `kez` next to a copy of the
// suite. It reads its standard input fully, runs the real kez (path compiled
// in) with the same arguments, environment and input bytes, lets it write
// straight to the inherited stdout and stderr, and then breaks the one thing
// that SUITE_CHECK_FAULT names. Without a fault it behaves exactly like kez.
// Hook-idle faults apply only to `kez hook-idle`, version-remind faults only
// to `kez version-remind`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "suite_check_protocol.hpp"

#ifndef REAL_KEZ_PATH
#error "REAL_KEZ_PATH must name the real kez executable"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>> kFaults{
    // any command
    "hang", "grandchild", "flood", "read-only-leftovers", "record",
    // hook-idle
    "stdout-x", "hook-exit-1", "step-count-zero", "duplicate-row", "sentinel-left-old",
    "psyche-more-done", "row-to-psyche", "init-signoff", "ignore-echo-commune",
    "ignore-stop-hook-active", "equal-sentinel-newline", "first-install-no-sentinel",
    "malformed-sentinel-notice", "malformed-sentinel-garbage", "old-date-placeholder",
    "bts-internal",
    // version-remind
    "remind-exit-2", "remind-write-first", "remind-refuse-lower"};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "fault_kez: " << what << '\n';
  std::exit(125);
}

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

void write_file(const fs::path& path, std::string_view bytes, int flags = O_TRUNC,
                mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0)
    die("cannot write " + path.string() + ": " + std::strerror(errno));
  write_all(fd, bytes);
  ::close(fd);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

/// MAJOR.MINOR.PATCH, plain digits without leading zeros.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> plain_semver(
    std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos)
      return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    const auto [last, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (error != std::errc{} || last != digits.data() + digits.size())
      return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return std::tuple{parts[0], parts[1], parts[2]};
}

/// The version a sentinel records, or nothing when it is not a JSON object
/// with a MAJOR.MINOR.PATCH `version`.
std::optional<std::string> sentinel_version(const std::string& text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object())
    return std::nullopt;
  const auto version = parsed.find("version");
  if (version == parsed.end() || !version->is_string())
    return std::nullopt;
  const std::string value = version->get<std::string>();
  return plain_semver(value) ? std::optional<std::string>(value) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Spools
// ---------------------------------------------------------------------------

struct DbCloser {
  void operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// An existing spool read-only (nothing when absent), or any spool for
/// writing, created with kez's table when `create`.
Db open_spool(const fs::path& path, bool write) {
  std::error_code error;
  if (!write && !fs::is_regular_file(path, error))
    return nullptr;
  sqlite3* raw = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const int result = ::sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (result != SQLITE_OK) {
    if (write)
      die("cannot open " + path.string());
    return nullptr;
  }
  ::sqlite3_busy_timeout(raw, 5000);
  if (write) {
    const char* create =
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";
    if (::sqlite3_exec(raw, create, nullptr, nullptr, nullptr) != SQLITE_OK)
      die("cannot create the spool table in " + path.string());
  }
  return db;
}

Statement prepare(const Db& db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (::sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    ::sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

void bind(const Statement& statement, int index, std::string_view text) {
  ::sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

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
  if (::sqlite3_step(statement.get()) != SQLITE_DONE)
    die(std::string("cannot run ") + sql);
}

std::vector<fs::path> perch_directories(const fs::path& home) {
  std::vector<fs::path> perches;
  std::error_code error;
  for (fs::directory_iterator it(home / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code entry_error;
    if (it->is_directory(entry_error))
      perches.push_back(it->path());
  }
  std::ranges::sort(perches);
  return perches;
}

/// One version-change row.
struct Row {
  fs::path spool;
  std::int64_t id;
  std::string body;
};

/// Every version-change row in every perch's spool.
std::vector<Row> version_change_rows(const fs::path& home) {
  std::vector<Row> rows;
  for (const fs::path& perch : perch_directories(home)) {
    const fs::path path = perch / "spool.db";
    const Db db = open_spool(path, false);
    if (!db)
      continue;
    const Statement query =
        prepare(db, "SELECT id, body FROM messages WHERE from_id = 'version-change' ORDER BY id");
    while (query && ::sqlite3_step(query.get()) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(query.get(), 1));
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

void set_body(const Row& row, std::string_view body) {
  execute(open_spool(row.spool, true), "UPDATE messages SET body = ?1 WHERE id = ?2", {body},
          row.id);
}

void delete_row(const Row& row) {
  execute(open_spool(row.spool, true), "DELETE FROM messages WHERE id = ?1", {}, row.id);
}

// ---------------------------------------------------------------------------
// Running the real kez
// ---------------------------------------------------------------------------

/// Runs the real kez with this process's arguments and environment and
/// `input` on its standard input; returns its wait status.
int run_real_kez(char** argv, const std::string& input) {
  // An anonymous file holds the input: any size, and nothing on the disk.
  const int input_fd = ::memfd_create("kez-stdin", MFD_CLOEXEC);
  if (input_fd < 0)
    die(std::string("memfd_create: ") + std::strerror(errno));
  write_all(input_fd, input);
  ::lseek(input_fd, 0, SEEK_SET);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, REAL_KEZ_PATH, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input_fd);
  if (error != 0)
    die(std::string("cannot start " REAL_KEZ_PATH ": ") + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      die(std::string("waitpid: ") + std::strerror(errno));
  }
  return status;
}

/// Ends this process the way the real kez ended.
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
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

[[noreturn]] void sleep_forever() {
  for (;;)
    ::pause();
}

/// The "record" fault: one JSON line with what this run was given.
void record_run(int argc, char** argv, const std::string& input,
                const std::optional<fs::path>& home) {
  nlohmann::ordered_json line;
  line["argv"] = std::vector<std::string>(argv, argv + argc);
  line["stdin"] = input;
  const std::optional<std::string> override_version = env("QMB_OVERRIDE_PKG_VERSION");
  line["override"] = override_version ? nlohmann::ordered_json(*override_version) : nullptr;
  line["sentinel"] = nullptr;
  line["info"] = nlohmann::ordered_json::object();
  if (home) {
    if (const auto sentinel = read_file(*home / "last-seen-version.json"))
      line["sentinel"] = *sentinel;
    for (const fs::path& perch : perch_directories(*home)) {
      if (const auto info = read_file(perch / "info.json"))
        line["info"][perch.filename().string()] = *info;
    }
  }
  write_file(output_directory() / suite_check::kRecordFile,
             line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", O_APPEND);
}

/// True when `$CLAUDE_PLUGIN_ROOT/CHANGELOG.md` has a `## [version]` or
/// `## version` heading.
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
    if (line.starts_with("## [" + version + "]") || line == "## " + version ||
        line.starts_with("## " + version + " "))
      return true;
    if (newline == std::string_view::npos)
      break;
    text.remove_prefix(newline + 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = env(suite_check::kFaultVariable).value_or("");
  if (!fault.empty() && !kFaults.contains(fault))
    die("unknown " + std::string(suite_check::kFaultVariable) + " " + fault);
  const std::string command = argc > 1 ? argv[1] : "";
  const bool hook_idle = command == "hook-idle";
  const bool version_remind = command == "version-remind";
  const auto applies = [&](std::string_view name) { return fault == name; };
  const auto hook_fault = [&](std::string_view name) { return hook_idle && fault == name; };
  const auto remind_fault = [&](std::string_view name) { return version_remind && fault == name; };

  std::string input = read_all(STDIN_FILENO);
  const std::optional<std::string> home_text = env("QMB_HOME");
  const std::optional<fs::path> home =
      home_text && !home_text->empty() ? std::optional<fs::path>(*home_text) : std::nullopt;
  const std::optional<fs::path> sentinel_path =
      home ? std::optional<fs::path>(*home / "last-seen-version.json") : std::nullopt;
  const std::string running = env("QMB_OVERRIDE_PKG_VERSION").value_or("");

  if (applies("record"))
    record_run(argc, argv, input, home);
  if (applies("hang")) {
    write_pid_file(suite_check::kSleeperPidFile, ::getpid());
    sleep_forever();
  }
  if (applies("grandchild")) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0)
      die(std::string("fork: ") + std::strerror(errno));
    if (grandchild == 0)
      sleep_forever();  // holds the inherited stdout and stderr open
    write_pid_file(suite_check::kGrandchildPidFile, grandchild);
  }

  // The state before the real run.
  const std::optional<std::string> sentinel_before =
      sentinel_path ? read_file(*sentinel_path) : std::nullopt;
  const bool sentinel_malformed = sentinel_before && !sentinel_version(*sentinel_before);
  const std::vector<Row> rows_before = home ? version_change_rows(*home) : std::vector<Row>{};

  if (hook_fault("ignore-echo-commune"))
    ::unsetenv("KEZ_ECHO_COMMUNE");
  if (hook_fault("ignore-stop-hook-active")) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(input, nullptr, false);
    if (payload.is_object() && payload.erase("stop_hook_active") > 0)
      input = payload.dump();
  }
  if (remind_fault("remind-write-first") && argc > 2 && sentinel_path)
    write_file(*sentinel_path, nlohmann::json{{"version", argv[2]}}.dump());
  if (remind_fault("remind-refuse-lower") && argc > 2) {
    const auto wanted = plain_semver(argv[2]);
    const auto recorded = sentinel_before ? sentinel_version(*sentinel_before) : std::nullopt;
    if (wanted && recorded && *wanted < *plain_semver(*recorded)) {
      std::cerr << "kez version-remind: refusing " << argv[2] << ", lower than the recorded "
                << *recorded << '\n';
      return 1;
    }
  }

  int status = run_real_kez(argv, input);

  // The run emitted a notice when the count of version-change rows over all
  // spools grew; the emitted rows are those that were not there before it.
  const std::vector<Row> rows_after = home ? version_change_rows(*home) : std::vector<Row>{};
  const bool notice = hook_idle && rows_after.size() > rows_before.size();
  std::vector<Row> emitted;
  for (const Row& row : rows_after) {
    const bool old = std::ranges::any_of(rows_before, [&](const Row& before) {
      return before.spool == row.spool && before.id == row.id;
    });
    if (!old)
      emitted.push_back(row);
  }

  if (notice && applies("stdout-x"))
    write_all(STDOUT_FILENO, "x");
  if (notice && applies("step-count-zero") && !running.empty() && !changelog_has_section(running)) {
    for (const Row& row : emitted) {
      std::string body = row.body;
      replace_all(body, "<step_count>1</step_count>", "<step_count>0</step_count>");
      set_body(row, body);
    }
  }
  if (notice && applies("duplicate-row")) {
    for (const Row& row : emitted)
      insert_row(row.spool, row.body);
  }
  if (notice && applies("sentinel-left-old") && sentinel_before)
    write_file(*sentinel_path, *sentinel_before);
  if (notice && applies("psyche-more-done")) {
    for (const fs::path& perch : perch_directories(*home)) {
      if (perch.filename().string().ends_with("-psyche"))
        write_file(perch / ".more-done", "");
    }
  }
  if (notice && applies("row-to-psyche")) {
    for (const Row& row : emitted) {
      const fs::path perch = row.spool.parent_path();
      const nlohmann::json info =
          nlohmann::json::parse(read_file(perch / "info.json").value_or(""), nullptr, false);
      const fs::path psyche = perch.parent_path() / (perch.filename().string() + "-psyche");
      std::error_code error;
      if (info.is_object() && info.value("mode", "") == "live" && fs::is_directory(psyche, error)) {
        insert_row(psyche / "spool.db", row.body);
        delete_row(row);
      }
    }
  }
  if (notice && applies("init-signoff")) {
    for (const Row& row : emitted)
      set_body(row, row.body + R"(<EVENT type="init_signoff">)");
  }
  if (notice && (applies("old-date-placeholder") || applies("bts-internal"))) {
    for (const Row& row : emitted) {
      std::string body = row.body;
      if (applies("old-date-placeholder"))
        replace_all(body, "2026-05-15", "{old_date}");
      else
        replace_all(body, "### BTS", "### Internal");
      set_body(row, body);
    }
  }
  if (hook_fault("equal-sentinel-newline") && sentinel_before &&
      *sentinel_before == nlohmann::json{{"version", running}}.dump()) {
    if (const auto after = read_file(*sentinel_path))
      write_file(*sentinel_path, *after + "\n");
  }
  if (hook_fault("first-install-no-sentinel") && sentinel_path && !sentinel_before) {
    std::error_code ignored;
    fs::remove(*sentinel_path, ignored);
  }
  if (hook_fault("malformed-sentinel-notice") && sentinel_malformed) {
    for (const fs::path& perch : perch_directories(*home))
      insert_row(perch / "spool.db", "<qmb-version-changelog>from a malformed sentinel");
  }
  if (hook_fault("malformed-sentinel-garbage") && sentinel_malformed) {
    if (const auto after = read_file(*sentinel_path)) {
      nlohmann::ordered_json rewritten = nlohmann::ordered_json::parse(*after, nullptr, false);
      if (rewritten.is_object()) {
        rewritten["previous"] = *sentinel_before;
        write_file(*sentinel_path, rewritten.dump());
      }
    }
  }
  if (home && applies("read-only-leftovers")) {
    const fs::path locked = *home / "suite-check-read-only";
    if (::mkdir(locked.c_str(), 0700) == 0) {
      write_file(locked / "read-only-file", "kept", O_TRUNC, 0400);
      ::chmod(locked.c_str(), 0500);
      write_file(output_directory() / suite_check::kLeftoversFile, locked.string() + "\n",
                 O_APPEND);
    }
  }
  if (applies("flood")) {
    const std::string out = suite_check::flood_text(1);
    const std::string err = suite_check::flood_text(2);
    for (std::size_t at = 0; at < out.size(); at += suite_check::kFloodChunkBytes) {
      write_all(STDOUT_FILENO, std::string_view(out).substr(at, suite_check::kFloodChunkBytes));
      write_all(STDERR_FILENO, std::string_view(err).substr(at, suite_check::kFloodChunkBytes));
    }
  }

  if (hook_fault("hook-exit-1"))
    return 1;
  if (remind_fault("remind-exit-2") && WIFEXITED(status) && WEXITSTATUS(status) == 1)
    return 2;
  exit_like(status);
}
