// OS seam: included by kez, implemented in sys/.
#pragma once

#include "sys/native_handle.hpp"

namespace kez {

/// Sets up the process so that whatever the caller did to its standard streams, kez finishes its
/// work and keeps its exit status; call it first thing in main. A backend must make sure that
///  - a reader that went away turns writes into an error instead of killing kez (POSIX: SIGPIPE
///    ignored), and so does a file-size limit (SIGXFSZ ignored): each writer then cleans up and
///    reports it;
///  - a standard stream the caller left closed is filled with the null device, so that the next
///    file kez opens (a spool, the sentinel) cannot take its place and receive its reports;
///    opened for reading only, so that a write to it fails as it would on the closed stream
///    (a notice written there must not count as delivered);
///  - the streams carry bytes as they are (Windows: binary mode, no "\n" to "\r\n").
/// False when that is impossible; kez then does nothing.
bool secure_standard_streams() noexcept;

/// The process's standard input, not owned, for TimedFdStreambuf.
NativeHandleValue standard_input() noexcept;

}  // namespace kez
