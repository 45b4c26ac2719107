#include "sys/file_lock.hpp"

#include <windows.h>

#include <string>

#include "sys/fault_point.hpp"
#include "sys/win32/fault_point.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez {

bool try_lock_exclusive(const NativeHandle& file, const std::filesystem::path& path) {
  // The whole file, as far as a range can reach. LockFileEx's lock belongs
  // to the handle: closing it, or the process ending, lets it go. Windows
  // allows an exclusive lock on a handle opened for reading.
  OVERLAPPED whole_file{};
  if (win32::through_fault_point(FaultSite::Lock, [&] {
        return ::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                            MAXDWORD, MAXDWORD, &whole_file);
      })) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION) {
    return false;
  }
  win32::throw_windows_error(error, "cannot lock " + path.string());
}

}  // namespace kez
