#include "home/notice_origin.hpp"

#include <filesystem>
#include <system_error>

#include "home/layout.hpp"
#include "sys/utf8_path.hpp"

namespace kez {

NoticeOrigin find_notice_origin(const HookEnvironment& env) {
  NoticeOrigin origin;
  if (!env.plugin_root) {
    return origin;
  }
  origin.plugin_name = plugin_name_in_manifest(*env.plugin_root);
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
