// The Windows primitives of the fault simulation (sys/fault_point.cpp holds
// the rest): a file is its volume serial number and file index, the
// simulation keeps a duplicate of a written file's handle, and a crash cuts
// those files to nothing and ends the process with TerminateProcess, which
// runs no destructor, no atexit handler and no DLL's detach.

#ifdef KEZ_FAULT_SIMULATION

#include "sys/fault_point.hpp"

#include <windows.h>

#include "sys/fault_point_backend.hpp"
#include "sys/win32/wide_text.hpp"

namespace kez::fault_point_backend {

std::optional<FileIdentity> identity_of(NativeHandleValue file) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    return std::nullopt;
  }
  return FileIdentity{.volume = info.dwVolumeSerialNumber,
                      .index = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow};
}

NativeHandleValue keep_open(NativeHandleValue file) noexcept {
  HANDLE copy = INVALID_HANDLE_VALUE;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, file, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

void crash(std::span<const NativeHandleValue> kept) noexcept {
  for (const NativeHandleValue file : kept) {
    FILE_END_OF_FILE_INFO empty{};
    static_cast<void>(::SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty));
  }
  ::TerminateProcess(::GetCurrentProcess(), kSimulatedCrashExitCode);
  // TerminateProcess on the process itself does not come back; should it,
  // the end is still immediate.
  ::ExitProcess(kSimulatedCrashExitCode);
}

void append_to_log(const std::string& path, std::string_view line) noexcept {
  try {
    const HANDLE log = ::CreateFileW(win32::wide_from_utf8(path).c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
      return;
    }
    DWORD written = 0;
    static_cast<void>(
        ::WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr));
    ::CloseHandle(log);
  } catch (...) {
    // A path that does not convert: no line, as for a log that cannot open.
  }
}

}  // namespace kez::fault_point_backend

#endif
