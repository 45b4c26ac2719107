/*
 * Tries the steps that lead to a version in order, reading, parsing and looking up the member, and
 * returns a line for the first that fails, or nullopt when none does.
 */
#include "home/manifest_problem.hpp"

#include "home/layout.hpp"
#include "sys/bounded_read.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

// As running_version.cpp reads it.
constexpr std::size_t kMaxManifestBytes = std::size_t{1024} * 1024;

}  // namespace

std::optional<std::string> manifest_problem(const std::filesystem::path& plugin_root) {
  const std::filesystem::path path = plugin_manifest_path(plugin_root);
  const auto text = read_file_bounded(path, kMaxManifestBytes);
  if (!text) {
    return text.error().message;
  }
  const std::optional<nlohmann::json> manifest = parse_json_guarded(*text);
  // Text that does not parse and valid JSON of another type, such as [], share one message.
  if (!manifest || !manifest->is_object()) {
    return path.string() + " is not a JSON object";
  }
  if (!string_member(*manifest, "version")) {
    return path.string() + " has no \"version\" string";
  }
  return std::nullopt;
}

}  // namespace kez
