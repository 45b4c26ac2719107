#include "cmd/version_remind.hpp"

#include <fmt/format.h>

#include "home/home_lock.hpp"
#include "home/sentinel_file.hpp"
#include "sys/dir_fd.hpp"
#include "text/semver.hpp"

namespace kez {
namespace {

// Arguments are echoed back to a terminal, so control characters are shown
// as escapes rather than interpreted.
std::string escape_control_chars(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      escaped += fmt::format("\\x{:02x}", byte);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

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
  const DirFd home = DirFd::open_path(*product_home, true);
  const HomeLock lock = HomeLock::acquire(home);
  write_sentinel(home, version_text);
  return 0;
}

}  // namespace kez
