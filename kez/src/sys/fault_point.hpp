#pragma once

#include <cerrno>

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
// in sys/posix/fault_point.cpp.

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
/// Counts one call at site; returns the error the call must fail with (0: go on). Ends the
/// process at an armed crash point.
int fault_point(FaultSite site) noexcept;
/// Records that fd was written and not yet flushed: a simulated crash loses what it holds.
void fault_note_written(int fd) noexcept;
/// Records that fd's file was flushed to storage: a simulated crash keeps it.
void fault_note_flushed(int fd) noexcept;
#else
inline void fault_note_written(int /*fd*/) noexcept {}
inline void fault_note_flushed(int /*fd*/) noexcept {}
#endif

/// Runs call, a system call that answers -1 with errno set on failure, through the fault point
/// of site.
template <class Call>
auto through_fault_point([[maybe_unused]] FaultSite site, Call&& call) {
#ifdef KEZ_FAULT_SIMULATION
  if (const int error = fault_point(site); error != 0) {
    errno = error;
    return static_cast<decltype(call())>(-1);
  }
#endif
  return call();
}

}  // namespace kez
