#include "home/changelog_file.hpp"

#include "home/layout.hpp"

namespace kez {
namespace {

constexpr std::size_t kMaxChangelogBytes = std::size_t{16} * 1024 * 1024;

}  // namespace

std::expected<std::string, FileReadError> read_changelog(const std::filesystem::path& plugin_root) {
  return read_file_bounded(changelog_path(plugin_root), kMaxChangelogBytes);
}

}  // namespace kez
