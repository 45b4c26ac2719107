/*
 * Gathers process environment variables into one HookEnvironment and words the message for when no
 * home is found. The plugin root is taken first, because the manifest under it may supply the name
 * that resolve_home gets beside the two home variables and the user's home folder.
 */
#include "home/environment.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "home/json_file.hpp"
#include "home/layout.hpp"
#include "sys/environment.hpp"
#include "sys/utf8_path.hpp"
#include "text/json.hpp"

namespace kez {

std::string plugin_name_in_manifest(const std::filesystem::path& plugin_root) {
  const std::optional<nlohmann::json> manifest =
      read_json_object(plugin_manifest_path(plugin_root), kMaxManifestBytes);
  if (!manifest) {
    return {};
  }
  return string_member(*manifest, "name").value_or(std::string());
}

std::string product_home_variables_unset() {
  // Must stay in step with the variables environment_from_process hands to resolve_home, or the
  // message would name the wrong ones.
  std::vector<std::string_view> names = {"QMB_HOME", "CLAUDE_PLUGIN_DATA"};
  for (const std::string_view name : user_home_variables()) {
    names.push_back(name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The last name is joined with "and", earlier ones with commas: if HOME were the one user
      // variable, this gives "QMB_HOME, CLAUDE_PLUGIN_DATA and HOME".
      text += i + 1 == names.size() ? " and " : ", ";
    }
    text += names[i];
  }
  return text + " are all unset";
}

std::string no_product_home_message() {
  return "no product home (" + product_home_variables_unset() + ")";
}

HookEnvironment environment_from_process() {
  HookEnvironment env;
  if (std::string root = environment_variable("CLAUDE_PLUGIN_ROOT"); !root.empty()) {
    env.plugin_root = path_from_utf8(root);
  }
  const std::string qmb_home = environment_variable("QMB_HOME");
  const std::string plugin_data = environment_variable("CLAUDE_PLUGIN_DATA");
  // The manifest is read for its name only where the home depends on it.
  const std::string name = qmb_home.empty() && plugin_data.empty() && env.plugin_root
                               ? plugin_name_in_manifest(*env.plugin_root)
                               : std::string();
  env.home = resolve_home(qmb_home, plugin_data, user_home_folder(), name);
  env.override_version = environment_variable("QMB_OVERRIDE_PKG_VERSION");
  env.echo_commune = environment_variable("KEZ_ECHO_COMMUNE") == "1";
  return env;
}

}  // namespace kez
