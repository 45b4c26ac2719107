#include "home/perch_registry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "home/json_file.hpp"
#include "home/layout.hpp"
#include "home/perch.hpp"
#include "store/atomic_file.hpp"
#include "store/remove_tree.hpp"
#include "sys/bounded_read.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

// kez's own info.json is under a hundred bytes plus the session id.
constexpr std::size_t kMaxInfoBytes = std::size_t{64} * 1024;

// Lower case only: on the file systems of macOS and Windows "A" and "a" name
// one folder, so two ids that differ only in case would share a perch.
bool plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// An id spelt as it is must never read like a hex name ("x" and hex digits),
// must not hide (a leading '.') and must keep its last character (Windows
// drops a trailing '.' from a name, so "a." would be the folder of "a").
bool spelt_plain(std::string_view session_id) {
  if (session_id.front() == '.' || session_id.front() == 'x' || session_id.back() == '.') {
    return false;
  }
  return std::ranges::all_of(session_id, plain_name_char);
}

std::string hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4U]);
    text.push_back(kDigits[byte & 0xfU]);
  }
  return text;
}

// The same bytes already in place need no write: a resumed session's start
// then costs no disk sync.
bool holds(const DirFd& dir, std::string_view name, std::string_view content) {
  const auto current = read_file_bounded(dir, name, kMaxInfoBytes);
  return current && *current == content;
}

}  // namespace

std::optional<std::string> session_perch_name(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) {
    return std::nullopt;
  }
  if (spelt_plain(session_id)) {
    return std::string(kSessionPerchPrefix) + std::string(session_id);
  }
  // Only hex names start with 'x', and hex is read one way only: no two ids
  // share a folder.
  return std::string(kSessionPerchPrefix) + "x" + hex(session_id);
}

std::string session_perch_info(std::string_view session_id, const HostIdentity& host) {
  nlohmann::ordered_json info = {
      {"session_id", session_id}, {"mode", kListenMode}, {"pid", host.pid}};
  if (host.start) {
    info["pid_start"] = *host.start;
  }
  if (host.pid_namespace) {
    info["pid_ns"] = *host.pid_namespace;
  }
  // A session id is the host's, but a byte that is not UTF-8 must not stop
  // the perch from being written.
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PerchOwner perch_owner(const DirFd& perch, std::string_view session_id) {
  try {
    if (!perch.entry(kInfoName)) {
      return PerchOwner::Undescribed;
    }
  } catch (const std::system_error&) {
    return PerchOwner::Another;
  }
  const std::optional<nlohmann::json> info = read_json_object(perch, kInfoName, kMaxInfoBytes);
  return info && string_member(*info, "session_id") == session_id ? PerchOwner::Session
                                                                  : PerchOwner::Another;
}

std::string register_session_perch(const DirFd& kezery, std::string_view session_id,
                                   const HostIdentity& host) {
  const std::optional<std::string> name = session_perch_name(session_id);
  if (!name) {
    throw std::invalid_argument(session_id.empty()
                                    ? "the payload has no session_id"
                                    : "the session_id is longer than kez registers a perch for");
  }
  const DirFd perch = kezery.open_or_create_dir(*name);
  // Its spool may hold another session's notices: never take it over.
  if (perch_owner(perch, session_id) == PerchOwner::Another) {
    throw std::runtime_error(perch.path().string() +
                             " describes another session; left as it is, no perch registered");
  }
  // info.json first, ready last: a listener-less perch is only ever seen
  // without ready, never ready with another session's description.
  const std::string info = session_perch_info(session_id, host);
  if (!holds(perch, kInfoName, info)) {
    write_file_atomically(perch, kInfoName, temp_name_prefix(kInfoName), info);
  }
  perch.open_file(kReadyName, OpenIntent::WriteOrCreate, kSharedFileMode);
  return *name;
}

std::vector<std::string> remove_ended_perches(const DirFd& kezery, std::string_view keep,
                                              std::vector<std::string>& problems,
                                              const BeforeRemoval& before_removal,
                                              const EndedAnyway& ended_anyway) {
  std::vector<std::string> removed;
  for (const PerchSnapshot& perch : list_perches(kezery)) {
    const bool process_ended = perch.pid && !perch.pid_alive;
    const bool left_by_end =
        perch.info_usable && !perch.ready && perch.id.starts_with(kSessionPerchPrefix);
    const bool ended = process_ended || left_by_end || (ended_anyway && ended_anyway(perch));
    if (perch.id == keep || !ended) {
      continue;
    }
    try {
      if (before_removal) {
        if (const std::optional<DirFd> dir = kezery.open_dir(perch.id)) {
          before_removal(*dir);
        }
      }
      if (remove_tree(kezery, perch.id)) {
        removed.push_back(perch.id);
      }
    } catch (const std::exception& e) {
      problems.push_back("the ended perch " + perch.id + " stays: " + e.what());
    }
  }
  return removed;
}

bool remove_session_perch(const DirFd& kezery, std::string_view session_id) {
  const std::optional<std::string> name = session_perch_name(session_id);
  if (!name) {
    return false;
  }
  // Only a perch that still names the session is its own: a directory of
  // that name describing another is left to whoever wrote it.
  if (const std::optional<DirFd> dir = kezery.open_dir(*name)) {
    if (perch_owner(*dir, session_id) != PerchOwner::Session) {
      return false;
    }
  }
  return remove_tree(kezery, *name);
}

}  // namespace kez
