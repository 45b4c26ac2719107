#include "home/perch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "home/json_file.hpp"
#include "home/layout.hpp"

namespace kez {
namespace {

constexpr std::size_t kMaxInfoBytes = 1024 * 1024;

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
  std::sort(names.begin(), names.end());
  return names;
}

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) {
    return {};
  }
  return member->get<std::string>();
}

}  // namespace

std::optional<DirFd> open_kezery(const DirFd& product_home) {
  return product_home.open_dir(kKezeryName);
}

std::optional<Perch> find_perch_for_session(const DirFd& kezery, std::string_view session_id) {
  if (session_id.empty()) {
    return std::nullopt;
  }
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
    if (!info) {
      continue;
    }
    // session_id is not empty, so a missing or non-string member never matches.
    if (string_member(*info, "session_id") != session_id) {
      continue;
    }
    return Perch{.id = name, .dir = std::move(*dir), .mode = string_member(*info, "mode")};
  }
  return std::nullopt;
}

std::optional<DirFd> open_psyche_dir(const DirFd& kezery, const Perch& perch) {
  return kezery.open_dir(psyche_name(perch.id));
}

}  // namespace kez
