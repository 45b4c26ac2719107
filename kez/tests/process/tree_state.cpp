/*
 * Turns file system entries into comparable strings, one per entry in entry_state and a map of
 * them by path in tree_state, so that two captures can be checked for equality.
 */
#include "tree_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "../test_support.hpp"

namespace kez::testing {

namespace fs = std::filesystem;

std::string entry_state(const fs::path& path, bool contents) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) {
    return {};
  }
  // Must come before the calls below: last_write_time and file_size follow a symlink and would
  // describe its target.
  if (fs::is_symlink(status)) {
    return "-> " + fs::read_symlink(path, error).string();
  }
  // file_size has no portable meaning for a folder, so other types count as 0 bytes.
  const bool regular = fs::is_regular_file(status);
  const auto modified = fs::last_write_time(path, error).time_since_epoch().count();
  std::string state =
      fmt::format("type {}, mode {:o}, {} bytes, modified {}", static_cast<int>(status.type()),
                  static_cast<unsigned>(status.permissions()),
                  regular ? fs::file_size(path, error) : 0, modified);
  if (contents && regular) {
    state += ", contents " + read_text(path);
  }
  return state;
}

std::map<std::string, std::string> tree_state(const fs::path& root,
                                              const std::vector<fs::path>& skipped, bool contents) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (std::ranges::find(skipped, it->path()) != skipped.end()) {
      // Without this the iterator would still descend into a skipped folder and list its contents.
      it.disable_recursion_pending();
      continue;
    }
    entries[it->path().string()] = entry_state(it->path(), contents);
  }
  return entries;
}

}  // namespace kez::testing
