#include "home/perch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "home/json_file.hpp"
#include "home/layout.hpp"
#include "sys/host_process.hpp"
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
      const std::optional<EntryInfo> info = kezery.entry(name);
      if (info && info->kind == EntryKind::Folder) {
        names.push_back(std::move(name));
      }
    }
  } catch (const std::system_error&) {
    return {};
  }
  std::ranges::sort(names);
  return names;
}

bool is_regular_file(const DirFd& dir, std::string_view name) {
  try {
    const std::optional<EntryInfo> info = dir.entry(name);
    return info && info->kind == EntryKind::File;
  } catch (const std::system_error&) {
    return false;
  }
}

SpoolPresence spool_presence(const DirFd& perch_dir) {
  try {
    const std::optional<EntryInfo> info = perch_dir.entry(kSpoolName);
    if (!info) {
      return SpoolPresence::Missing;
    }
    return info->kind == EntryKind::File ? SpoolPresence::File : SpoolPresence::NotAFile;
  } catch (const std::system_error&) {
    return SpoolPresence::NotAFile;
  }
}

// A perch is only ever removed as ended when its process is known to be
// gone: an id that names nothing, or names a process that started later.
bool may_be_alive(std::int64_t pid, const std::optional<std::string>& start,
                  const std::optional<std::string>& pid_namespace) {
  if (pid_namespace && pid_namespace != own_pid_namespace()) {
    return true;
  }
  if (!process_exists(pid)) {
    return false;
  }
  if (!start) {
    return true;
  }
  const std::optional<std::string> now = process_start_mark(pid);
  return !now || *now == *start;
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

std::vector<PerchSnapshot> list_perches(const DirFd& kezery) {
  std::vector<PerchSnapshot> perches;
  for (const std::string& name : perch_names(kezery)) {
    PerchSnapshot perch;
    perch.id = name;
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
        perch.pid_start = string_member(*info, "pid_start");
        perch.pid_alive =
            perch.pid && may_be_alive(*perch.pid, perch.pid_start, string_member(*info, "pid_ns"));
      }
      perch.ready = is_regular_file(*dir, kReadyName);
      perch.spool = spool_presence(*dir);
    }
    perches.push_back(std::move(perch));
  }
  return perches;
}

std::optional<DirFd> open_psyche_dir(const DirFd& kezery, std::string_view perch_id) {
  return kezery.open_dir(psyche_name(perch_id));
}

}  // namespace kez
