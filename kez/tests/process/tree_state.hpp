#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kez::testing {

/// What a write, creation or removal of the entry at path would change, read without following
/// a symlink: its type, permissions, size and modification time, and a symlink's target; with
/// contents, also a regular file's bytes. Empty when there is no entry.
std::string entry_state(const std::filesystem::path& path, bool contents = false);

/// entry_state of every entry below root, by path, leaving out each of skipped and what is below
/// it.
std::map<std::string, std::string> tree_state(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& skipped = {},
    bool contents = false);

}  // namespace kez::testing
