#include "home/perch.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "home/json_file.hpp"

namespace kez {
namespace {

constexpr std::size_t kMaxInfoBytes = 1024 * 1024;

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

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) {
    return {};
  }
  return member->get<std::string>();
}

std::optional<std::string> optional_string_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) {
    return std::nullopt;
  }
  return member->get<std::string>();
}

// A pid of 0 or below would make kill() address a whole process group.
std::optional<std::int64_t> pid_member(const nlohmann::json& object) {
  const auto member = object.find("pid");
  if (member == object.end() || !member->is_number_integer()) {
    return std::nullopt;
  }
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  const auto value = member->get<std::int64_t>();
  return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

}  // namespace

std::optional<Perch> find_perch_for_session(const std::filesystem::path& kezery_dir,
                                            std::string_view session_id) {
  if (session_id.empty()) {
    return std::nullopt;
  }
  for (const std::string& name : perch_names(kezery_dir)) {
    const std::filesystem::path dir = kezery_dir / name;
    const std::optional<nlohmann::json> info = read_info(dir);
    if (!info) {
      continue;
    }
    // session_id is not empty, so a missing or non-string member never matches.
    if (string_member(*info, "session_id") != session_id) {
      continue;
    }
    return Perch{.id = name, .dir = dir, .mode = string_member(*info, "mode")};
  }
  return std::nullopt;
}

std::vector<PerchListing> list_perches(const std::filesystem::path& kezery_dir) {
  std::vector<PerchListing> perches;
  for (const std::string& name : perch_names(kezery_dir)) {
    PerchListing perch;
    perch.id = name;
    perch.dir = kezery_dir / name;
    if (const std::optional<nlohmann::json> info = read_info(perch.dir)) {
      perch.info_usable = true;
      perch.session_id = optional_string_member(*info, "session_id");
      perch.mode = optional_string_member(*info, "mode");
      perch.pid = pid_member(*info);
    }
    std::error_code error;
    perch.ready = std::filesystem::symlink_status(perch.dir / "ready", error).type() ==
                  std::filesystem::file_type::regular;
    perches.push_back(std::move(perch));
  }
  return perches;
}

std::filesystem::path psyche_dir(const std::filesystem::path& kezery_dir, const Perch& perch) {
  return kezery_dir / (perch.id + "-psyche");
}

}  // namespace kez
