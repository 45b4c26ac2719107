#include "home/perch.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "home/json_file.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

// A listener writes a few hundred bytes; every stop may read every perch's
// file, so anything far larger is skipped rather than parsed.
constexpr std::size_t kMaxInfoBytes = 64 * 1024;

// Only real directories count: a symlink could point a perch, and with it
// the spool kez writes into, anywhere on the disk.
bool is_real_directory(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  return entry.symlink_status(error).type() == std::filesystem::file_type::directory && !error;
}

std::vector<std::string> perch_names(const std::filesystem::path& kezery_dir) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(kezery_dir, error);
  const std::filesystem::directory_iterator end;
  while (!error && it != end) {
    if (is_real_directory(*it)) {
      names.push_back(it->path().filename().string());
    }
    it.increment(error);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<nlohmann::json> read_info(const std::filesystem::path& dir) {
  const std::filesystem::path info_path = dir / "info.json";
  std::error_code error;
  if (std::filesystem::symlink_status(info_path, error).type() !=
      std::filesystem::file_type::regular) {
    return std::nullopt;
  }
  return read_json_object(info_path, kMaxInfoBytes);
}

// Whether the listener that wrote info.json still runs: false only when its
// "pid" names no process. Without a usable pid there is nothing to check.
bool listener_may_be_alive(const nlohmann::json& info) {
  const auto pid = info.find("pid");
  if (pid == info.end() || !pid->is_number_integer()) {
    return true;
  }
  const auto value = pid->get<std::int64_t>();
  // 0 and negative numbers address process groups, not a listener.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) {
    return true;
  }
  return ::kill(static_cast<pid_t>(value), 0) == 0 || errno == EPERM;
}

}  // namespace

std::optional<Perch> find_perch_for_session(const std::filesystem::path& kezery_dir,
                                            std::string_view session_id) {
  if (session_id.empty()) {
    return std::nullopt;
  }
  // A session can leave perches behind (a crashed listener, a restarted one),
  // so among those naming it the one a live listener reads wins: ready and
  // running first, then ready, then the rest; the name breaks ties, so every
  // run of every command picks the same perch.
  std::optional<Perch> chosen;
  int chosen_rank = std::numeric_limits<int>::max();
  for (const std::string& name : perch_names(kezery_dir)) {
    const std::filesystem::path dir = kezery_dir / name;
    const std::optional<nlohmann::json> info = read_info(dir);
    // session_id is not empty, so a missing or non-string member never matches.
    if (!info || string_member(*info, "session_id") != session_id) {
      continue;
    }
    std::error_code error;
    const bool ready = std::filesystem::exists(dir / "ready", error);
    const int rank = !ready ? 2 : listener_may_be_alive(*info) ? 0 : 1;
    // Names come sorted, so the first of a rank is the one to keep.
    if (rank < chosen_rank) {
      chosen_rank = rank;
      chosen = Perch{.id = name, .dir = dir, .mode = string_member(*info, "mode").value_or("")};
    }
    if (rank == 0) {
      break;
    }
  }
  return chosen;
}

std::filesystem::path psyche_dir(const std::filesystem::path& kezery_dir, const Perch& perch) {
  return kezery_dir / (perch.id + "-psyche");
}

}  // namespace kez
