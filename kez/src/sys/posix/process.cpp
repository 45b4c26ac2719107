#include "sys/process.hpp"

#include <cerrno>
#include <csignal>
#include <limits>

namespace kez {

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return false;
  }
  // Signal 0 only checks; EPERM means the process is there but not ours.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace kez
