#pragma once

#include <windows.h>

#include <type_traits>
#include <utility>

#include "sys/fault_point.hpp"

// The Windows forms of through_fault_point (sys/fault_point.hpp). Windows
// calls report a failure through what they answer, with the thread's last
// error set (Win32) or as an NTSTATUS (ntdll): an armed point fails them the
// same way, with the failure kind's Windows error, so that the code after
// the call sees what the system would have told it.
namespace kez::win32 {

/// Runs call, a Win32 call that answers failed (FALSE, INVALID_HANDLE_VALUE, 0) with the thread's
/// last error set on failure, through the fault point of site. all_done is what the call answers
/// when it has done everything asked of it, which a planted defect that ignores the error takes
/// instead (a caller whose call reports a count through a pointer sets that count to all it asked
/// for before the call, which the call itself overwrites).
template <class Call, class Result = std::invoke_result_t<Call>>
Result through_fault_point(FaultSite site, Call&& call, std::type_identity_t<Result> failed,
                           std::type_identity_t<Result> all_done = {}) {
#ifdef KEZ_FAULT_SIMULATION
  if (const InjectedError* error = fault_point(site); error != nullptr) {
    if (fault_error_ignored(site)) {
      return all_done;
    }
    ::SetLastError(error->windows);
    return failed;
  }
#else
  static_cast<void>(site);
  static_cast<void>(failed);
  static_cast<void>(all_done);
#endif
  return call();
}

/// through_fault_point for a Win32 call that answers a BOOL.
template <class Call>
BOOL through_fault_point(FaultSite site, Call&& call) {
  return through_fault_point(site, std::forward<Call>(call), FALSE, TRUE);
}

/// Runs call, a call into ntdll that answers an NTSTATUS, through the fault point of site: an
/// armed point answers the failure kind's status.
template <class Call>
long through_status_fault_point(FaultSite site, Call&& call) {
#ifdef KEZ_FAULT_SIMULATION
  if (const InjectedError* error = fault_point(site); error != nullptr) {
    return fault_error_ignored(site) ? 0 : error->windows_status;
  }
#else
  static_cast<void>(site);
#endif
  return call();
}

}  // namespace kez::win32
