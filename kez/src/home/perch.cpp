#include "home/perch.hpp"

#include <algorithm>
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

std::filesystem::path psyche_dir(const std::filesystem::path& kezery_dir, const Perch& perch) {
  return kezery_dir / (perch.id + "-psyche");
}

}  // namespace kez
