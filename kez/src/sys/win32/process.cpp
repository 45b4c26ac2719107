#include "sys/process.hpp"

#include <windows.h>

namespace kez {
namespace {

// Closes the process handle when the check is done.
struct ProcessHandle {
  explicit ProcessHandle(HANDLE opened) : value(opened) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() { ::CloseHandle(value); }
  HANDLE value;
};

}  // namespace

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD)) {
    return false;
  }
  // The least right there is: a process of another user, or a protected
  // one, still answers it, and where even that is refused the process is
  // there to refuse it.
  const HANDLE opened =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (opened == nullptr) {
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // An ended process keeps its id while anyone holds a handle to it; only a
  // running one has no exit code yet. A failed query cannot tell, and the
  // process was there to open.
  const ProcessHandle process{opened};
  DWORD exit_code = 0;
  return !::GetExitCodeProcess(process.value, &exit_code) || exit_code == STILL_ACTIVE;
}

}  // namespace kez
