#include "sys/host_process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez {
namespace {

// The host runs a hook command through Git Bash, whose bin\bash.exe is a
// launcher that starts usr\bin\bash.exe, which starts kez.exe and waits for
// it: two shells that end when the hook does. cmd.exe is here for the same
// reason: "cmd /c" waits for the command it runs and ends with it, so a host
// or launcher that goes through it would otherwise record cmd's id.
// PowerShell is left out: it is an interactive host of its own more often
// than a wrapper around one command.
constexpr std::array<std::wstring_view, 9> kShellNames = {L"sh.exe",  L"dash.exe",    L"bash.exe",
                                                          L"zsh.exe", L"ksh.exe",     L"mksh.exe",
                                                          L"ash.exe", L"busybox.exe", L"cmd.exe"};

// Hosts that start a hook through more than a launcher and two shells are
// not known; the bound keeps a loop of reused ids finite.
constexpr int kMaxShellLevels = 3;

struct ProcessFacts {
  DWORD id = 0;
  DWORD parent = 0;
  std::wstring name;
};

// Closes the snapshot or process handle when done.
struct OwnedHandle {
  explicit OwnedHandle(HANDLE opened) : value(opened) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) {
      ::CloseHandle(value);
    }
  }
  HANDLE value;
};

std::vector<ProcessFacts> running_processes() {
  const OwnedHandle snapshot{::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  std::vector<ProcessFacts> processes;
  if (snapshot.value == INVALID_HANDLE_VALUE) {
    return processes;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.value, &entry); more;
       more = ::Process32NextW(snapshot.value, &entry)) {
    processes.push_back(
        {.id = entry.th32ProcessID, .parent = entry.th32ParentProcessID, .name = entry.szExeFile});
  }
  return processes;
}

const ProcessFacts* find_process(const std::vector<ProcessFacts>& processes, DWORD id) {
  const auto found =
      std::ranges::find_if(processes, [&](const ProcessFacts& facts) { return facts.id == id; });
  return found == processes.end() ? nullptr : &*found;
}

bool is_shell(std::wstring_view name) {
  // Windows file names compare without regard to case; these are ASCII.
  const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
  return std::ranges::any_of(kShellNames, [&](std::wstring_view shell) {
    return std::ranges::equal(name, shell, [&](wchar_t a, wchar_t b) { return lower(a) == b; });
  });
}

std::optional<ULONGLONG> creation_time(DWORD id) {
  const OwnedHandle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)};
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (process.value == nullptr ||
      !::GetProcessTimes(process.value, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Windows keeps a process's parent id after the parent ends, and may give
// the id to a new process: the recorded parent is the real one only while
// a process by that id started before its child did.
bool is_parent_of(DWORD parent, DWORD child) {
  const std::optional<ULONGLONG> parent_created = creation_time(parent);
  const std::optional<ULONGLONG> child_created = creation_time(child);
  return parent_created && child_created && *parent_created <= *child_created;
}

}  // namespace

std::int64_t host_process_id() {
  const std::vector<ProcessFacts> processes = running_processes();
  const ProcessFacts* self = find_process(processes, ::GetCurrentProcessId());
  if (self == nullptr) {
    return 0;
  }
  DWORD candidate = self->parent;
  for (int level = 0; level < kMaxShellLevels; ++level) {
    const ProcessFacts* facts = find_process(processes, candidate);
    // The System processes (0 and 4) are never a session's host.
    if (facts == nullptr || !is_shell(facts->name) || facts->parent <= 4 ||
        !is_parent_of(facts->parent, candidate)) {
      break;
    }
    candidate = facts->parent;
  }
  return candidate;
}

// Windows gives each process a creation time, but the id is only reused
// once every handle to the old process is closed; the bare id is kept there
// for now.
std::optional<std::string> process_start_mark(std::int64_t /*pid*/) {
  return std::nullopt;
}

std::optional<std::string> own_pid_namespace() {
  return std::nullopt;
}

}  // namespace kez
