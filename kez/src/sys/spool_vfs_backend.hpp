// Inside the OS seam: sys/ only, never included from outside it.
#pragma once

#include <sqlite3.h>

// What each backend's spool layer and the part written once in
// sys/spool_vfs.cpp give each other: which of SQLite's own file layers the
// spool's is built on, whether start-up routed its calls, and how a call of
// that layer is replaced.

namespace kez::spool_vfs_backend {

/// The name of the system's own SQLite file layer: "unix" or "win32".
const char* system_layer_name();
/// Whether route_sqlite_file_calls() routed every call of that layer a spool needs.
bool file_calls_routed();

/// SQLite's own file layer for this system when its system calls can be replaced (version 3 and
/// up), or nullptr.
sqlite3_vfs* replaceable_system_layer();
/// Replaces layer's system call `call` by replacement: the call replaced, or nullptr when the
/// layer has no such call or refused (then nothing was replaced).
sqlite3_syscall_ptr replace_system_call(sqlite3_vfs* layer, const char* call,
                                        sqlite3_syscall_ptr replacement);
/// The layer a SpoolVfs is built on; throws std::runtime_error when SQLite has none that can be
/// routed, or start-up did not route it.
sqlite3_vfs* routed_system_layer();

}  // namespace kez::spool_vfs_backend
