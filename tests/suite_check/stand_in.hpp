// What the stand-in kez knows of one run, and the helpers its faults break
// things with: files, the fixture home's perches and their spools.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace suite_check {

/// Ends the stand-in with exit status 125 and `what` on stderr.
[[noreturn]] void die(const std::string& what);

/// The variable's value, or nothing when it is unset.
std::optional<std::string> env(const char* name);

/// Writes every byte; dies on a write error.
void write_all(int fd, std::string_view bytes);
/// Everything up to end of file or the first read error.
std::string read_all(int fd);
/// The file's bytes, or nothing when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);
/// Creates or rewrites (or, with O_APPEND, extends) the file; dies on error.
void write_file(const std::filesystem::path& path, std::string_view bytes, int flags = O_TRUNC,
                mode_t mode = 0644);

void replace_all(std::string& text, std::string_view from, std::string_view to);

/// MAJOR.MINOR.PATCH, plain digits without leading zeros.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> plain_semver(
    std::string_view text);

/// The version a sentinel records, or nothing when it is not a JSON object
/// with a MAJOR.MINOR.PATCH `version`.
std::optional<std::string> sentinel_version(const std::string& text);

/// The home's perch directories, sorted; none when it has no kezery.
std::vector<std::filesystem::path> perch_directories(const std::filesystem::path& home);

/// One version-change row.
struct SpoolRow {
  std::filesystem::path spool;
  std::int64_t id;
  std::string body;
};

/// Every version-change row in every perch's spool.
std::vector<SpoolRow> version_change_rows(const std::filesystem::path& home);
/// These die when the spool cannot be opened or the statement fails.
void insert_row(const std::filesystem::path& spool, std::string_view body);
void set_body(const SpoolRow& row, std::string_view body);
/// Runs `sql` (any number of statements) on the spool, created with kez's table.
void run_sql(const std::filesystem::path& spool, const char* sql);
void delete_row(const SpoolRow& row);

/// SUITE_CHECK_OUTPUT_DIR; dies when it is unset.
std::filesystem::path output_directory();
void write_pid_file(std::string_view name, pid_t pid);
[[noreturn]] void sleep_forever();

/// Starts a helper that leaves kez's process group and session, closes
/// kez's standard streams, records its pid in kHelperPidFile, waits until
/// kez has exited and `delay_ms` more, and then does `work`; kez goes on at
/// once.
void start_helper(int delay_ms, void (*work)(const std::filesystem::path& home),
                  const std::filesystem::path& home);

/// Makes `depth` folders, each inside the one before, in `home`, without
/// ever naming a path longer than one folder.
void make_deep_tree(const std::filesystem::path& home, int depth);

/// The pid the perches of `home` give as their listener's (the suite's), or
/// this process's parent when there is none.
pid_t listener_pid(const std::filesystem::path& home);

/// True when `$CLAUDE_PLUGIN_ROOT/CHANGELOG.md` has a `## [version]` or
/// `## version` heading.
bool changelog_has_section(const std::string& version);

/// One run of the stand-in, as a fault sees it.
struct StandInRun {
  int argc = 0;
  char** argv = nullptr;
  std::string command;  // argv[1], or empty
  std::string input;    // the bytes the real kez gets on stdin
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> sentinel_path;
  std::string running;  // QMB_OVERRIDE_PKG_VERSION, or empty
  std::optional<std::string> sentinel_before;
  bool sentinel_malformed = false;
  std::vector<SpoolRow> rows_before;

  // Known once the real kez has run.
  int status = 0;  // its wait status
  /// The number of version-change rows over all spools grew.
  bool notice = false;
  /// The rows that were not there before the run.
  std::vector<SpoolRow> emitted;

  /// Set by a fault: the stand-in exits with this, and before the real run
  /// means kez never runs.
  std::optional<int> exit_code;

  /// The state before the real run, from this process's arguments,
  /// environment and standard input.
  static StandInRun observe(int argc, char** argv);
  /// Records the real run's wait status and what it changed.
  void observe_after(int wait_status);
};

}  // namespace suite_check
