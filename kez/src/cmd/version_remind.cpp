#include "cmd/version_remind.hpp"

#include <fmt/format.h>

#include "home/home_lock.hpp"
#include "home/sentinel_file.hpp"
#include "text/escape.hpp"
#include "text/semver.hpp"

namespace kez {

// Arguments are echoed back to a terminal, so control characters are shown
// as escapes rather than interpreted.
std::string invalid_version_message(std::string_view argument) {
  return fmt::format(
      "kez version-remind: \"{}\" is not a valid semver version (expected MAJOR.MINOR.PATCH, e.g. "
      "1.10.9)",
      escape_control_chars(argument));
}

int run_version_remind(const std::optional<std::filesystem::path>& product_home,
                       std::string_view version_text, std::ostream& err) {
  if (!parse_semver(version_text)) {
    err << invalid_version_message(version_text) << '\n';
    return 1;
  }
  if (!product_home) {
    err << "kez version-remind: no product home (QMB_HOME and HOME are both unset)\n";
    return 1;
  }
  // Any valid version is accepted, lower ones included, so that a rollback
  // can be recorded. The lock keeps a concurrent hook-idle from reading the
  // sentinel half-way through this write or interleaving its own.
  const HomeLock lock = HomeLock::acquire(*product_home);
  write_sentinel(*product_home, version_text);
  return 0;
}

}  // namespace kez
