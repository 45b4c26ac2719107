// TEMPORARY: stand-ins for the win32 files another branch is writing
// (timed_input, process, host_process, spool_vfs), only so that kez.exe
// links and runs on this branch. They keep none of the promises the sys/
// headers make (no timeouts, no folder-relative spool files). Deleted when
// that branch is merged.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "sys/host_process.hpp"
#include "sys/process.hpp"
#include "sys/spool_vfs.hpp"
#include "sys/timed_input.hpp"
#include "sys/utf8_path.hpp"

namespace kez {

TimedFdStreambuf::TimedFdStreambuf(NativeHandleValue fd, std::chrono::milliseconds idle_timeout,
                                   std::chrono::milliseconds total_timeout)
    : fd_(fd),
      idle_timeout_(idle_timeout),
      deadline_(std::chrono::steady_clock::now() + total_timeout) {}

// Hands out the byte at gptr() while the buffer still holds one, and calls ReadFile only once it
// has been used up.
TimedFdStreambuf::int_type TimedFdStreambuf::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  DWORD count = 0;
  // Testing ended_ first means that after one end or failed read, later calls return eof without
  // touching the handle again. A failed ReadFile and a successful one of zero bytes both end the
  // stream.
  if (ended_ || fd_ == nullptr || fd_ == INVALID_HANDLE_VALUE ||
      !::ReadFile(fd_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &count, nullptr) ||
      count == 0) {
    ended_ = true;
    return traits_type::eof();
  }
  // Each refill overwrites buffer_ from its start, so views into earlier contents do not survive
  // it.
  setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
  return traits_type::to_int_type(*gptr());
}

bool process_exists(std::int64_t pid) {
  // Has to come before the cast to DWORD, which would turn -1 into 4294967295, a different id.
  if (pid <= 0) {
    return false;
  }
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // Being refused access proves that the process is there; any other error counts as no such
    // process.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  // Opening the process is not proof that it runs: its object stays until the last handle to it is
  // closed, so the exit code decides.
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

std::int64_t host_process_id() {
  const DWORD self = ::GetCurrentProcessId();
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return 0;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  // Stays 0 when no entry matches, the same answer as for a failed snapshot.
  std::int64_t parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

SpoolVfs::SpoolVfs(const DirFd& perch_dir, std::string_view database_name, SpoolAccess access)
    : dir_(perch_dir.duplicate()), database_name_(database_name), access_(access) {
  unix_ = sqlite3_vfs_find("win32");
  if (unix_ == nullptr) {
    throw std::runtime_error("SQLite has no win32 file layer");
  }
  name_ = "win32";
  // The trailing backslash lets a file name be appended directly to form a full path.
  prefix_ = utf8_of(dir_.real_path()) + "\\";
  database_path_ = prefix_ + database_name_;
}

std::string SpoolVfs::database_uri(std::string_view parameters) const {
  std::string uri = "file:///";
  for (const char c : database_path_) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      case '\\':
        uri += '/';
        break;
      default:
        uri += c;
    }
  }
  return uri + "?" + std::string(parameters);
}

SpoolVfs::~SpoolVfs() = default;

}  // namespace kez
