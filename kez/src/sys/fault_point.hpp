// OS seam: included by kez, implemented in sys/.
#pragma once

#include <cerrno>
#include <type_traits>

#include "sys/native_handle.hpp"

// Fault simulation for tests. Every call through sys/ that can fail passes
// through one numbered fault point: through_fault_point(site, call) runs the
// call, unless this is a fault-simulation build and the test armed that
// point, in which case the call fails with the error of the chosen failure
// kind (errno set, -1 returned) or the process ends there as in a crash.
// Only builds configured with KEZ_FAULT_SIMULATION (the dev preset) contain
// the simulation at all; everywhere else through_fault_point is the call
// itself, so the shipped kez has no switch from outside that makes it fail.
//
// The kinds, the way a test arms a point and the crash model are described
// in sys/fault_point.cpp, which holds all of the simulation that is the same
// on every system; each backend gives it the few primitives that are not
// (sys/fault_point_backend.hpp). So are the defects a test can plant at the
// seam (a flush that keeps nothing, a write error carried on from) to show
// that the enumeration finds what such a defect in kez would break.
//
// through_fault_point below has the shape of a POSIX call (-1 and errno).
// The Windows backend's calls report failure their own ways (a FALSE or
// INVALID_HANDLE_VALUE with the thread's last error, an NTSTATUS); its forms
// of it are in sys/win32/fault_point.hpp.

namespace kez {

/// What a numbered call does; each failure kind applies to the sites where
/// the system can report its error.
enum class FaultSite {
  Open,       ///< opening or creating a file or folder
  Read,       ///< reading a file
  Write,      ///< writing a file
  Flush,      ///< flushing a file or a folder to storage
  Close,      ///< closing a file that was written
  Rename,     ///< renaming within a folder
  Unlink,     ///< removing a file or a folder
  Lock,       ///< taking a lock
  Unlock,     ///< releasing a lock
  CreateDir,  ///< creating a folder
  SetMode,    ///< changing a file's mode or size
  List,       ///< listing a folder
};

/// How a process ends at a simulated crash, so that a test tells it from any other end.
inline constexpr int kSimulatedCrashExitCode = 86;

#ifdef KEZ_FAULT_SIMULATION
/// The error an armed point fails its call with, as each system reports it.
struct InjectedError {
  int posix = 0;              ///< the errno value
  unsigned long windows = 0;  ///< the Windows error code (GetLastError)
  long windows_status = 0;    ///< the NTSTATUS, for the calls into ntdll
};

/// Counts one call at site; returns the error the call must fail with (nullptr: go on). Ends
/// the process at an armed crash point.
const InjectedError* fault_point(FaultSite site) noexcept;
/// Records that file was written and not yet flushed: a simulated crash loses what it holds.
void fault_note_written(NativeHandleValue file) noexcept;
/// Records that file was flushed to storage: a simulated crash keeps it.
void fault_note_flushed(NativeHandleValue file) noexcept;
/// Whether the test planted the defect of a caller that carries on past an error at site, as
/// if the call had done all it was asked.
bool fault_error_ignored(FaultSite site) noexcept;
#else
inline void fault_note_written(NativeHandleValue /*file*/) noexcept {}
inline void fault_note_flushed(NativeHandleValue /*file*/) noexcept {}
#endif

/// Runs call, a system call that answers -1 with errno set on failure, through the fault point
/// of site. all_done is what the call answers when it has done everything asked of it (a
/// write: the size asked for), which a planted defect that ignores the error takes instead.
template <class Call, class Result = std::invoke_result_t<Call>>
Result through_fault_point([[maybe_unused]] FaultSite site, Call&& call,
                           [[maybe_unused]] std::type_identity_t<Result> all_done = {}) {
#ifdef KEZ_FAULT_SIMULATION
  if (const InjectedError* error = fault_point(site); error != nullptr) {
    if (fault_error_ignored(site)) {
      return all_done;
    }
    errno = error->posix;
    return static_cast<Result>(-1);
  }
#endif
  return call();
}

}  // namespace kez
