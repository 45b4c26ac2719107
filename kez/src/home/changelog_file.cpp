#include "home/changelog_file.hpp"

#include "home/layout.hpp"
#include "sys/bounded_read.hpp"

namespace kez {
namespace {

constexpr std::size_t kMaxChangelogBytes = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> read_changelog(const std::filesystem::path& plugin_root) {
  auto text = read_file_bounded(changelog_path(plugin_root), kMaxChangelogBytes);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace kez
