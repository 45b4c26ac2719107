#include "cmd/version_remind.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "home/environment.hpp"
#include "home/home_lock.hpp"
#include "home/sentinel_file.hpp"
#include "sys/dir_fd.hpp"
#include "text/semver.hpp"

namespace kez {
namespace {

// Arguments are echoed back to a terminal; report() escapes and bounds them.
std::string invalid_version_text(std::string_view argument) {
  return fmt::format(
      "\"{}\" is not a valid semver version (expected MAJOR.MINOR.PATCH, e.g. 1.10.9)", argument);
}

}  // namespace

void run_version_remind(const std::optional<std::filesystem::path>& product_home,
                        std::string_view version_text) {
  if (!parse_semver(version_text)) {
    throw std::runtime_error(invalid_version_text(version_text));
  }
  if (!product_home) {
    throw std::runtime_error(no_product_home_message());
  }
  // Any valid version is accepted, lower ones included, so that a rollback
  // can be recorded. The lock keeps a concurrent hook-idle from reading the
  // sentinel half-way through this write or interleaving its own.
  const DirFd home = DirFd::open_path(*product_home, true);
  const HomeLock lock = HomeLock::acquire(home);
  write_sentinel(home, version_text);
}

}  // namespace kez
