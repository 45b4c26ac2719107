#include "home/layout.hpp"

#include <algorithm>

#include "sys/utf8_path.hpp"

namespace kez {

std::string temp_name_prefix(std::string_view target) {
  // Built by appends: GCC 12 at -O3 reports a false -Wrestrict overlap for
  // "." + std::string(...), which fails the release build.
  constexpr std::string_view kTempMarker = ".kez-tmp-";
  std::string prefix;
  prefix.reserve(1 + target.size() + kTempMarker.size());
  prefix.append(".").append(target).append(kTempMarker);
  return prefix;
}

std::string psyche_name(std::string_view perch_id) {
  return std::string(perch_id) + std::string(kPsycheSuffix);
}

std::optional<std::filesystem::path> resolve_home(std::string_view qmb_home,
                                                  std::string_view home) {
  if (!qmb_home.empty()) {
    return path_from_utf8(qmb_home);
  }
  if (!home.empty()) {
    return path_from_utf8(home) / ".qmb";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_home(std::string_view qmb_home,
                                                  std::string_view plugin_data,
                                                  std::string_view home,
                                                  std::string_view plugin_name) {
  // Each plugin that ships kez keeps a home of its own: in a shared
  // $HOME/.qmb one plugin's recorded version would hide another's upgrades.
  // The host gives each plugin a data folder; where it gives none (older
  // hosts), the manifest's name keeps the plugins apart. It is the name and
  // not the plugin's folder because the host installs each version of a
  // plugin in a folder of its own.
  if (qmb_home.empty() && !plugin_data.empty()) {
    return path_from_utf8(plugin_data);
  }
  std::optional<std::filesystem::path> fallback = resolve_home(qmb_home, home);
  // A name past what a folder name can hold shares the fallback: no system
  // takes a longer name, and cutting it short could join two plugins.
  constexpr std::size_t kMaxFolderName = 255;
  if (qmb_home.empty() && fallback && !plugin_name.empty()) {
    if (std::string folder = plugin_home_name(plugin_name); folder.size() <= kMaxFolderName) {
      return *fallback / kPluginHomesName / folder;
    }
  }
  return fallback;
}

std::string plugin_home_name(std::string_view plugin_name) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  };
  const bool as_is = !plugin_name.empty() && plugin_name.front() != '.' &&
                     plugin_name.front() != '_' && plugin_name.front() != '-' &&
                     std::ranges::all_of(plugin_name, plain);
  if (as_is) {
    return std::string(plugin_name);
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string name = "_";
  for (const char c : plugin_name) {
    const auto byte = static_cast<unsigned char>(c);
    name += kHex[byte >> 4U];
    name += kHex[byte & 0xFU];
  }
  return name;
}

std::filesystem::path changelog_path(const std::filesystem::path& plugin_root) {
  return plugin_root / kChangelogName;
}

std::filesystem::path plugin_manifest_path(const std::filesystem::path& plugin_root) {
  return plugin_root / kManifestDirName / kManifestName;
}

}  // namespace kez
