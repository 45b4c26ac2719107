#include "home/spool_file_calls.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kez {
namespace {

// SQLite reaches its files by name: the database when it opens it, and its
// rollback journal at every transaction, long after kez checked the perch
// folder. Were a folder on that path swapped for a symlink in between, the
// journal would be made and removed wherever the symlink points. SQLite lets
// a program replace the system calls of its unix layer, and the replacement
// is process-wide, so the folder it routes to is too; kez opens one spool at
// a time.
struct Route {
  int folder_fd = -1;
  std::string folder_path;
};
Route active_route;

// The name path has in the routed folder: "." for the folder itself,
// nullptr when path lies elsewhere.
const char* name_in_folder(const char* path) {
  const std::string_view folder = active_route.folder_path;
  const std::string_view whole = path;
  if (!whole.starts_with(folder)) {
    return nullptr;
  }
  const std::string_view rest = whole.substr(folder.size());
  if (rest.empty()) {
    return ".";
  }
  if (rest.size() < 2 || rest.front() != '/' || rest.find('/', 1) != std::string_view::npos) {
    return nullptr;
  }
  return path + folder.size() + 1;
}

int routed_open(const char* path, int flags, int mode) {
  if (const char* name = name_in_folder(path)) {
    return ::openat(active_route.folder_fd, name, flags | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  }
  return ::open(path, flags, static_cast<mode_t>(mode));
}

int routed_unlink(const char* path) {
  if (const char* name = name_in_folder(path)) {
    return ::unlinkat(active_route.folder_fd, name, 0);
  }
  return ::unlink(path);
}

int routed_access(const char* path, int mode) {
  if (const char* name = name_in_folder(path)) {
    return ::faccessat(active_route.folder_fd, name, mode, AT_SYMLINK_NOFOLLOW);
  }
  return ::access(path, mode);
}

// SQLite looks at the database's mode to give its journal the same one.
int routed_stat(const char* path, struct stat* info) {
  if (const char* name = name_in_folder(path)) {
    return ::fstatat(active_route.folder_fd, name, info, AT_SYMLINK_NOFOLLOW);
  }
  return ::stat(path, info);
}

int routed_lstat(const char* path, struct stat* info) {
  if (const char* name = name_in_folder(path)) {
    return ::fstatat(active_route.folder_fd, name, info, AT_SYMLINK_NOFOLLOW);
  }
  return ::lstat(path, info);
}

sqlite3_vfs& unix_vfs() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
    throw std::runtime_error("SQLite's file layer cannot be routed through a folder");
  }
  return *vfs;
}

void replace_call(const char* call, sqlite3_syscall_ptr with) {
  if (unix_vfs().xSetSystemCall(&unix_vfs(), call, with) != SQLITE_OK) {
    throw std::runtime_error(std::string("SQLite does not let kez replace its ") + call + "()");
  }
}

}  // namespace

SpoolFileCalls::SpoolFileCalls(const DirFd& folder, std::string folder_path)
    : folder_(folder.duplicate()) {
  if (active_route.folder_fd >= 0) {
    throw std::logic_error("SQLite's file calls are already routed to " + active_route.folder_path);
  }
  active_route = {folder_.get(), std::move(folder_path)};
  try {
    // SQLite calls these through pointers of its own generic type.
    replace_call("open", reinterpret_cast<sqlite3_syscall_ptr>(&routed_open));
    replace_call("unlink", reinterpret_cast<sqlite3_syscall_ptr>(&routed_unlink));
    replace_call("access", reinterpret_cast<sqlite3_syscall_ptr>(&routed_access));
    replace_call("stat", reinterpret_cast<sqlite3_syscall_ptr>(&routed_stat));
    replace_call("lstat", reinterpret_cast<sqlite3_syscall_ptr>(&routed_lstat));
  } catch (...) {
    unix_vfs().xSetSystemCall(&unix_vfs(), nullptr, nullptr);
    active_route = {};
    throw;
  }
}

SpoolFileCalls::~SpoolFileCalls() {
  // A null name gives every replaced call back.
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  vfs->xSetSystemCall(vfs, nullptr, nullptr);
  active_route = {};
}

}  // namespace kez
