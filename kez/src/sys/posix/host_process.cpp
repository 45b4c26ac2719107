#include "sys/host_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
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

struct ProcessFacts {
  std::string name;
  std::int64_t parent = 0;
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
  return facts;
#else
  return std::nullopt;
#endif
}

bool is_shell(std::string_view name) {
  return std::ranges::any_of(kShellNames, [&](std::string_view shell) { return name == shell; });
}

}  // namespace

std::int64_t host_process_id() {
  std::int64_t candidate = ::getppid();
  for (int level = 0; level < kMaxShellLevels; ++level) {
    const std::optional<ProcessFacts> facts = process_facts(candidate);
    // init (1) and the kernel's threads (0) are never a session's host.
    if (!facts || !is_shell(facts->name) || facts->parent <= 1) {
      break;
    }
    candidate = facts->parent;
  }
  return candidate;
}

}  // namespace kez
