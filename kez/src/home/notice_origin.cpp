#include "home/notice_origin.hpp"

#include <filesystem>
#include <system_error>

#include "home/layout.hpp"
#include "sys/bounded_read.hpp"
#include "sys/utf8_path.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

constexpr std::size_t kMaxManifestBytes = std::size_t{1024} * 1024;

std::string manifest_name(const std::filesystem::path& plugin_root) {
  const auto text = read_file_bounded(plugin_manifest_path(plugin_root), kMaxManifestBytes);
  if (!text) {
    return {};
  }
  const std::optional<nlohmann::json> manifest = parse_json_guarded(*text);
  if (!manifest || !manifest->is_object()) {
    return {};
  }
  return string_member(*manifest, "name").value_or(std::string{});
}

}  // namespace

NoticeOrigin find_notice_origin(const HookEnvironment& env) {
  NoticeOrigin origin;
  if (!env.plugin_root) {
    return origin;
  }
  origin.plugin_name = manifest_name(*env.plugin_root);
  // The host gives an absolute root; a relative one is taken from where the
  // hook runs, which is where the session works too.
  std::error_code error;
  const std::filesystem::path path =
      std::filesystem::absolute(changelog_path(*env.plugin_root), error);
  if (!error) {
    origin.changelog_path = utf8_of(path.lexically_normal());
  }
  return origin;
}

}  // namespace kez
