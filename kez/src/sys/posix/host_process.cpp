#include "sys/host_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kez {
namespace {

// Shells the host, or a launcher script between it and kez, may run a hook
// command through.
constexpr std::array<std::string_view, 8> kShellNames = {"sh",  "dash", "bash", "zsh",
                                                         "ksh", "mksh", "ash",  "busybox"};

// Hosts that start a hook through more than a shell and a launcher script
// are not known; the bound keeps a loop of odd /proc answers finite.
constexpr int kMaxShellLevels = 3;

// What runs as process 1 on a machine, or as a container's minimal init: it
// adopts orphans and is never a session's host. Anything else as process 1
// is a container's one program, the host itself.
constexpr std::array<std::string_view, 9> kInitNames = {"systemd",   "init",        "tini",
                                                        "dumb-init", "catatonit",   "s6-svscan",
                                                        "runit",     "docker-init", "launchd"};

struct ProcessFacts {
  std::string name;
  std::int64_t parent = 0;
  std::string start_ticks;  // field 22 of /proc/<pid>/stat
};

// /proc/<pid>/stat is "pid (name) state ppid ...", where the name may itself
// hold spaces and parentheses: it ends at the last ')'.
std::optional<ProcessFacts> process_facts([[maybe_unused]] std::int64_t pid) {
#if defined(__linux__)
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcessFacts facts;
  facts.name = line.substr(open + 1, close - open - 1);
  // After ") " come the one-letter state and a space, then the parent's id.
  const std::size_t parent_at = close + 4;
  if (parent_at >= line.size()) {
    return std::nullopt;
  }
  try {
    facts.parent = std::stoll(line.substr(parent_at));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Fields after the name, from the state (field 3) on; the start time is
  // field 22.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) {
      facts.start_ticks = field;
    }
  }
  return facts;
#else
  return std::nullopt;
#endif
}

bool is_shell(std::string_view name) {
  return std::ranges::any_of(kShellNames, [&](std::string_view shell) { return name == shell; });
}

bool is_init(std::string_view name) {
  return std::ranges::any_of(kInitNames, [&](std::string_view init) { return name == init; });
}

#if defined(__linux__)
// The first line of a small system file, such as the boot's id.
std::optional<std::string> first_line_of(const char* path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line) || line.empty()) {
    return std::nullopt;
  }
  return line;
}
#endif

}  // namespace

std::int64_t host_process_id() {
  std::int64_t candidate = ::getppid();
  for (int level = 0; level < kMaxShellLevels; ++level) {
    const std::optional<ProcessFacts> facts = process_facts(candidate);
    // The kernel's threads (0) are never a session's host, and neither is
    // an init that adopted the shell; a container's one program as 1 is.
    if (!facts || !is_shell(facts->name) || facts->parent <= 0) {
      break;
    }
    if (facts->parent == 1) {
      const std::optional<ProcessFacts> first = process_facts(1);
      if (!first || is_init(first->name)) {
        break;
      }
    }
    candidate = facts->parent;
  }
  return candidate;
}

std::optional<std::string> process_start_mark([[maybe_unused]] std::int64_t pid) {
#if defined(__linux__)
  const std::optional<ProcessFacts> facts = process_facts(pid);
  const std::optional<std::string> boot = first_line_of("/proc/sys/kernel/random/boot_id");
  if (!facts || facts->start_ticks.empty() || !boot) {
    return std::nullopt;
  }
  return *boot + "/" + facts->start_ticks;
#else
  return std::nullopt;
#endif
}

std::optional<std::string> own_pid_namespace() {
#if defined(__linux__)
  std::array<char, 128> target{};
  const ssize_t size = ::readlink("/proc/self/ns/pid", target.data(), target.size() - 1);
  if (size <= 0) {
    return std::nullopt;
  }
  return std::string(target.data(), static_cast<std::size_t>(size));
#else
  return std::nullopt;
#endif
}

}  // namespace kez
