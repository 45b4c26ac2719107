#include "home/layout.hpp"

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
                                                  std::string_view home) {
  // Each plugin that ships kez gets a folder of its own from the host; in a
  // shared $HOME/.qmb one plugin's recorded version would hide another's
  // upgrades.
  if (qmb_home.empty() && !plugin_data.empty()) {
    return path_from_utf8(plugin_data);
  }
  return resolve_home(qmb_home, home);
}

std::filesystem::path changelog_path(const std::filesystem::path& plugin_root) {
  return plugin_root / kChangelogName;
}

std::filesystem::path plugin_manifest_path(const std::filesystem::path& plugin_root) {
  return plugin_root / kManifestDirName / kManifestName;
}

}  // namespace kez
