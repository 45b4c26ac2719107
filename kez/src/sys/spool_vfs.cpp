/*
 * Puts a per-object SQLite file layer on top of the system's one. The constructor fetches the
 * lower layer, sets prefix_ and database_path_, then calls register_layer(), which gives SQLite
 * vfs_ with pAppData leading back to the object. Callbacks recover the object from that pointer
 * and use name_in_folder() to tell the folder's files from other paths.
 */
#include "sys/spool_vfs.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sys/spool_vfs_backend.hpp"

// What every backend's spool layer does alike: its registration, telling
// its own names from others and making them whole, the calls it passes
// through to the system's layer, the database's URI and leaving SQLite's
// list of layers.

namespace kez {

namespace spool_vfs_backend {

// The system-call members came with version 3 of sqlite3_vfs, so an older layer counts as absent.
sqlite3_vfs* replaceable_system_layer() {
  sqlite3_vfs* layer = sqlite3_vfs_find(system_layer_name());
  return layer != nullptr && layer->iVersion >= 3 ? layer : nullptr;
}

sqlite3_syscall_ptr replace_system_call(sqlite3_vfs* layer, const char* call,
                                        sqlite3_syscall_ptr replacement) {
  // Kept before the replacement: a replacement may go on through it.
  const sqlite3_syscall_ptr replaced = layer->xGetSystemCall(layer, call);
  // The caller stores the returned pointer after the replacement is already in place, so routing
  // must finish before SQLite opens files.
  if (replaced == nullptr || layer->xSetSystemCall(layer, call, replacement) != SQLITE_OK) {
    return nullptr;
  }
  return replaced;
}

sqlite3_vfs* routed_system_layer() {
  const std::string name = system_layer_name();
  sqlite3_vfs* layer = replaceable_system_layer();
  if (layer == nullptr) {
    throw std::runtime_error("SQLite has no " + name + " file layer to build the spool's on");
  }
  if (!file_calls_routed()) {
    throw std::runtime_error("SQLite's " + name + " file layer was not routed at start-up");
  }
  return layer;
}

}  // namespace spool_vfs_backend

// With prefix "/proc/self/fd/7/", "/proc/self/fd/7/spool.db" gives "spool.db", while the bare
// prefix or a further slash gives nullptr. The result points into path.
const char* SpoolVfs::name_in_folder(const SpoolVfs& vfs, const char* path) {
  if (path == nullptr || std::strncmp(path, vfs.prefix_.c_str(), vfs.prefix_.size()) != 0) {
    return nullptr;
  }
  const char* name = path + vfs.prefix_.size();
  return names_one_file(name) ? name : nullptr;
}

struct SpoolVfs::PassThrough {
  static sqlite3_vfs* below(sqlite3_vfs* raw) {
    return static_cast<SpoolVfs*>(raw->pAppData)->system_layer_;
  }
  static int full_pathname(sqlite3_vfs* raw, const char* path, int size, char* out) {
    // The names this layer hands out are already whole.
    if (name_in_folder(*static_cast<SpoolVfs*>(raw->pAppData), path) == nullptr ||
        std::strlen(path) >= static_cast<std::size_t>(size)) {
      // The terminating null needs room too: with size 512, at most 511 characters fit.
      return SQLITE_CANTOPEN;
    }
    std::snprintf(out, static_cast<std::size_t>(size), "%s", path);
    return SQLITE_OK;
  }
  static int randomness(sqlite3_vfs* raw, int size, char* out) {
    return below(raw)->xRandomness(below(raw), size, out);
  }
  static int sleep(sqlite3_vfs* raw, int microseconds) {
    return below(raw)->xSleep(below(raw), microseconds);
  }
  static int current_time(sqlite3_vfs* raw, double* now) {
    return below(raw)->xCurrentTime(below(raw), now);
  }
  static int last_error(sqlite3_vfs* raw, int size, char* out) {
    return below(raw)->xGetLastError(below(raw), size, out);
  }
  static int current_time_int64(sqlite3_vfs* raw, sqlite3_int64* now) {
    return below(raw)->xCurrentTimeInt64(below(raw), now);
  }
};

void SpoolVfs::register_layer(const FileCalls& calls, int os_file_size) {
  // Two hex digits per byte, "0x" and the null: 19 characters for 8-byte pointers.
  char address[(2 * sizeof(void*)) + 3];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
  name_ = std::string("kez-spool-") + address;

  vfs_.iVersion = 2;
  // SQLite allocates this many bytes before xOpen, so it must fit the largest file struct opened
  // here.
  vfs_.szOsFile = os_file_size;
  vfs_.mxPathname = system_layer_->mxPathname;
  // SQLite keeps these pointers, so name_ and the object must stay in place while registered.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = calls.open;
  vfs_.xDelete = calls.remove;
  vfs_.xAccess = calls.access;
  vfs_.xFullPathname = PassThrough::full_pathname;
  vfs_.xRandomness = PassThrough::randomness;
  vfs_.xSleep = PassThrough::sleep;
  vfs_.xCurrentTime = PassThrough::current_time;
  vfs_.xGetLastError = PassThrough::last_error;
  vfs_.xCurrentTimeInt64 = PassThrough::current_time_int64;
  if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) {
    throw std::runtime_error("SQLite refused the spool's file layer");
  }
}

std::string SpoolVfs::database_uri(std::string_view parameters) const {
  std::string uri = "file:";
  // Unescaped, a '#' or '?' would end the path early: "/a#b/s.db" becomes "file:/a%23b/s.db?" plus
  // parameters, which are appended as given.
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
      default:
        uri += c;
    }
  }
  return uri + "?" + std::string(parameters);
}

// Connections using this layer must be closed first, as they call through vfs_.
SpoolVfs::~SpoolVfs() {
  sqlite3_vfs_unregister(&vfs_);
}

}  // namespace kez
