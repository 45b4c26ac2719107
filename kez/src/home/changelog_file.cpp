/*
 * Reads the plugin's changelog under one shared size cap, either streamed piece by piece through a
 * scanner or whole as a string.
 */
#include "home/changelog_file.hpp"

#include "home/layout.hpp"

namespace kez {
namespace {

constexpr std::size_t kMaxChangelogBytes = std::size_t{16} * 1024 * 1024;

}  // namespace

std::expected<ChangelogSpan, FileReadError> scan_changelog_file(
    const std::filesystem::path& plugin_root, const SemVer& from, const SemVer& to) {
  ChangelogScanner scanner(from, to);
  const auto read =
      read_file_in_pieces(changelog_path(plugin_root), kMaxChangelogBytes,
                          [&scanner](std::string_view piece) { scanner.feed(piece); });
  // Pieces fed before a failure are discarded with the scanner; finish() is reached only once the
  // read has succeeded.
  if (!read) {
    return std::unexpected(read.error());
  }
  return scanner.finish();
}

std::expected<std::string, FileReadError> read_changelog_file(
    const std::filesystem::path& plugin_root) {
  return read_file_bounded(changelog_path(plugin_root), kMaxChangelogBytes);
}

}  // namespace kez
