// Fuzzes the Stop hook's whole decision on a fixture home built from the
// input: the recorded sentinel, one perch's info.json, the plugin's changelog
// and the hook payload, separated by lines holding only "%%". An empty part
// leaves its file out (the payload is then empty).

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "cmd/hook_idle.hpp"
#include "fuzz_check.hpp"
#include "home/environment.hpp"
#include "sys/spool_vfs.hpp"
#include "text/sentinel.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "\n%%\n";
constexpr std::string_view kRunning = "1.10.10";

/// The input's four parts; missing trailing parts are empty.
std::array<std::string_view, 4> split(std::string_view input) {
  std::array<std::string_view, 4> parts{};
  for (std::size_t i = 0; i < parts.size() - 1; ++i) {
    const std::size_t at = input.find(kSeparator);
    parts[i] = input.substr(0, at);
    if (at == std::string_view::npos)
      return parts;
    input.remove_prefix(at + kSeparator.size());
  }
  parts.back() = input;
  return parts;
}

/// A fresh directory under TMPDIR, removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "kez-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Version-change rows in the spool; none when it or its table is missing.
int version_change_rows(const fs::path& spool) {
  std::error_code error;
  if (!fs::exists(spool, error))
    return 0;
  sqlite3* db = nullptr;
  FUZZ_CHECK(::sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  int rows = 0;
  if (::sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE from_id = 'version-change'", -1,
                           &query, nullptr) == SQLITE_OK &&
      ::sqlite3_step(query) == SQLITE_ROW) {
    rows = ::sqlite3_column_int(query, 0);
  }
  ::sqlite3_finalize(query);
  ::sqlite3_close(db);
  return rows;
}

}  // namespace

// As kez's main does at start-up, before anything opens a spool.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  kez::route_sqlite_file_calls();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [sentinel, info, changelog, payload] =
      split(std::string_view(reinterpret_cast<const char*>(data), size));

  const TempHome root;
  const fs::path home = root.path() / "home";
  const fs::path perch = home / "kezery" / "fuzz-perch";
  const fs::path plugin = root.path() / "plugin";
  const fs::path sentinel_file = home / "last-seen-version.json";
  fs::create_directories(perch);
  fs::create_directories(plugin);
  if (!sentinel.empty())
    write_file(sentinel_file, sentinel);
  if (!info.empty())
    write_file(perch / "info.json", info);
  if (!changelog.empty())
    write_file(plugin / "CHANGELOG.md", changelog);

  const kez::HookEnvironment env{.home = home,
                                 .plugin_root = plugin,
                                 .override_version = std::string(kRunning),
                                 .echo_commune = false};
  std::istringstream in{std::string(payload)};
  std::ostringstream err;
  // Whatever the home holds, the hook may report but never throws.
  try {
    kez::run_hook_idle(env, in, err);
  } catch (const std::exception&) {
    FUZZ_CHECK(false);
  }

  // Problems are whole lines.
  const std::string report = err.str();
  FUZZ_CHECK(report.empty() || report.back() == '\n');

  // At most one notice, and the sentinel either stays as it was or records
  // the running version; a notice always comes with the latter.
  const int rows = version_change_rows(perch / "spool.db");
  FUZZ_CHECK(rows <= 1);
  const std::optional<std::string> before =
      sentinel.empty() ? std::nullopt : std::optional<std::string>(sentinel);
  const std::optional<std::string> after = read_file(sentinel_file);
  const bool advanced = after == kez::sentinel_json(kRunning);
  FUZZ_CHECK(after == before || advanced);
  FUZZ_CHECK(rows == 0 || advanced);
  return 0;
}
