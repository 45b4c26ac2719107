#include "home/layout.hpp"

namespace kez {

std::optional<std::filesystem::path> resolve_home(std::string_view qmb_home,
                                                  std::string_view home) {
  if (!qmb_home.empty()) {
    return std::filesystem::path(qmb_home);
  }
  if (!home.empty()) {
    return std::filesystem::path(home) / ".qmb";
  }
  return std::nullopt;
}

std::filesystem::path sentinel_path(const std::filesystem::path& product_home) {
  return product_home / "last-seen-version.json";
}

std::filesystem::path lock_path(const std::filesystem::path& product_home) {
  return product_home / ".kez.lock";
}

std::filesystem::path kezery_dir(const std::filesystem::path& product_home) {
  return product_home / "kezery";
}

std::filesystem::path changelog_path(const std::filesystem::path& plugin_root) {
  return plugin_root / "CHANGELOG.md";
}

std::filesystem::path plugin_manifest_path(const std::filesystem::path& plugin_root) {
  return plugin_root / ".claude-plugin" / "plugin.json";
}

}  // namespace kez
