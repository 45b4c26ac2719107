#include "home/perch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "home/json_file.hpp"
#include "home/layout.hpp"
#include "sys/process.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

// A listener writes a few hundred bytes; every stop may read every perch's
// file, so anything far larger is skipped rather than parsed.
constexpr std::size_t kMaxInfoBytes = std::size_t{64} * 1024;

// Only real directories count: a symlink could point a perch, and with it
// the spool kez writes into, anywhere on the disk.
std::vector<std::string> perch_names(const DirFd& kezery) {
  std::vector<std::string> names;
  try {
    for (std::string& name : kezery.names()) {
      const std::optional<struct stat> info = kezery.stat_entry(name);
      if (info && S_ISDIR(info->st_mode)) {
        names.push_back(std::move(name));
      }
    }
  } catch (const std::system_error&) {
    return {};
  }
  std::ranges::sort(names);
  return names;
}

// Lower ranks win: a listener that is up and announced is the likeliest to
// show the notice to the user soon.
int rank(const DirFd& dir, const nlohmann::json& info) {
  const std::optional<struct stat> ready = dir.stat_entry(kReadyName);
  if (!ready || !S_ISREG(ready->st_mode)) {
    return 2;
  }
  // Without a pid that names one process there is nothing to check, and the
  // listener may well be up.
  const std::optional<std::int64_t> pid = pid_member(info);
  return !pid || process_exists(*pid) ? 0 : 1;
}

}  // namespace

std::optional<std::int64_t> pid_member(const nlohmann::json& info) {
  const auto member = info.find("pid");
  if (member == info.end() || !member->is_number_integer()) {
    return std::nullopt;
  }
  // 0 and negative numbers would make kill() address a whole process group.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value == 0 ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  const auto value = member->get<std::int64_t>();
  return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

std::optional<DirFd> open_kezery(const DirFd& product_home) {
  return product_home.open_dir(kKezeryName);
}

std::optional<Perch> find_perch_for_session(const DirFd& kezery, std::string_view session_id) {
  if (session_id.empty()) {
    return std::nullopt;
  }
  // A session can leave perches behind (a crashed listener, a restarted one),
  // so among those naming it the one a live listener reads wins; the name
  // breaks ties, so every run of every command picks the same perch.
  std::optional<Perch> chosen;
  int chosen_rank = std::numeric_limits<int>::max();
  for (const std::string& name : perch_names(kezery)) {
    std::optional<DirFd> dir;
    try {
      // Listed as a directory a moment ago, but it may have been swapped since.
      dir = kezery.open_dir(name);
    } catch (const std::system_error&) {
      continue;
    }
    if (!dir) {
      continue;
    }
    const std::optional<nlohmann::json> info = read_json_object(*dir, kInfoName, kMaxInfoBytes);
    // session_id is not empty, so a missing or non-string member never matches.
    if (!info || string_member(*info, "session_id") != session_id) {
      continue;
    }
    const int perch_rank = rank(*dir, *info);
    // Names come sorted, so the first of a rank is the one to keep.
    if (perch_rank < chosen_rank) {
      chosen_rank = perch_rank;
      chosen = Perch{
          .id = name, .dir = std::move(*dir), .mode = string_member(*info, "mode").value_or("")};
    }
    if (perch_rank == 0) {
      break;
    }
  }
  return chosen;
}

std::vector<PerchListing> list_perches(const DirFd& kezery) {
  std::vector<PerchListing> perches;
  for (const std::string& name : perch_names(kezery)) {
    PerchListing perch;
    perch.id = name;
    perch.dir = kezery.path_of(name);
    std::optional<DirFd> dir;
    try {
      dir = kezery.open_dir(name);
    } catch (const std::system_error&) {
      // Swapped for something else since it was listed: listed, but empty.
    }
    if (dir) {
      if (const std::optional<nlohmann::json> info =
              read_json_object(*dir, kInfoName, kMaxInfoBytes)) {
        perch.info_usable = true;
        perch.session_id = string_member(*info, "session_id");
        perch.mode = string_member(*info, "mode");
        perch.pid = pid_member(*info);
      }
      const std::optional<struct stat> ready = dir->stat_entry(kReadyName);
      perch.ready = ready && S_ISREG(ready->st_mode);
    }
    perches.push_back(std::move(perch));
  }
  return perches;
}

std::optional<DirFd> open_psyche_dir(const DirFd& kezery, const Perch& perch) {
  return kezery.open_dir(psyche_name(perch.id));
}

}  // namespace kez
