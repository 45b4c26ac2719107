// OS seam: included by kez, implemented in sys/.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "sys/dir_fd.hpp"
#include "sys/native_handle.hpp"

namespace kez {

/// Routes the calls of SQLite's own file layer ("unix", "win32") that take a file name through
/// kez's checks, for names of the form a SpoolVfs hands out (see the backends); every other name
/// goes to the system as it came. This is the one process-wide setting kez makes: main calls it
/// once at start-up, beside secure_standard_streams(), before any thread or spool exists, and
/// nothing changes it after. Safe to call again (later calls do nothing). Throws
/// std::runtime_error when this SQLite has no such calls to route.
void route_sqlite_file_calls();

/// The SQL a spool connection runs once open so that a commit, and the checkpoint that moves a
/// WAL spool's pages into the database, reach storage on this system; nullptr where SQLite's
/// usual flush already does.
const char* spool_durability_pragmas();

/// Whether a spool connection may create, write and delete files.
enum class SpoolAccess { ReadWrite, ReadOnly };

/// A SQLite file layer of kez's own for one spool connection, registered under a name of its
/// own while it lives: every file SQLite opens, probes or deletes for that connection (the
/// database, its rollback journal, WAL and shared-memory files) is one name in the perch folder,
/// reached through the folder's descriptor, never by a path that could be swapped, and never a
/// symlink, FIFO, device or folder. ReadOnly refuses to create or delete anything and opens
/// every file read-only. Files it creates get mode 0600 (the journal and WAL take the database's
/// mode, as SQLite's own layer does), and belong to the folder's owner when kez runs as root.
/// Not copyable or movable: SQLite keeps its address. Must outlive every connection opened on it.
///
/// Each backend builds it on the system's own SQLite layer ("unix", "win32"), which alone locks
/// the database the way other programs on the spool agree with, and names the database so that
/// the layer below reaches it in the folder kez walked to, whatever happens to the folder's path.
class SpoolVfs {
 public:
  /// Throws std::system_error when the folder's descriptor cannot be duplicated and
  /// std::runtime_error when SQLite refuses the registration or route_sqlite_file_calls() has
  /// not run.
  SpoolVfs(const DirFd& perch_dir, std::string_view database_name, SpoolAccess access);
  SpoolVfs(const SpoolVfs&) = delete;
  SpoolVfs& operator=(const SpoolVfs&) = delete;
  ~SpoolVfs();

  /// The name to pass as sqlite3_open_v2's zVfs.
  const char* vfs_name() const { return name_.c_str(); }
  /// The file name to pass to sqlite3_open_v2 for the database.
  const std::string& database_path() const { return database_path_; }
  /// database_path() as a URI for sqlite3_open_v2 with SQLITE_OPEN_URI, with query parameters
  /// (e.g. "readonly_shm=1") appended; what the path holds is escaped, so a '?' or '#' in a
  /// folder's name (which a backend's names may carry) stays part of the path.
  std::string database_uri(std::string_view parameters) const;

  // Used by the SQLite callbacks only: each backend's own (Callbacks), and the ones every
  // backend makes alike (PassThrough, sys/spool_vfs.cpp: naming the files, and what goes
  // through to the system's layer).
  struct Callbacks;
  struct PassThrough;

 private:
  /// What a backend's layer does for the file calls that name files.
  struct FileCalls {
    decltype(sqlite3_vfs::xOpen) open;
    decltype(sqlite3_vfs::xDelete) remove;
    decltype(sqlite3_vfs::xAccess) access;
  };

  /// The file name in the folder that path names (what follows prefix_), or nullptr when path is
  /// anything else.
  static const char* name_in_folder(const SpoolVfs& vfs, const char* path);
  /// Whether name, as it follows prefix_, is one file's name in the folder as this system reads
  /// names: no folder step, nothing relative (each backend's).
  static bool names_one_file(std::string_view name);

  /// Registers this layer with SQLite under a name of its own, built on system_layer_ with calls
  /// for the files and os_file_size bytes per open file; everything else goes to the system's
  /// layer. Throws std::runtime_error when SQLite refuses it.
  void register_layer(const FileCalls& calls, int os_file_size);

  /// Makes names of the routed form that carry this layer's folder resolve, for as long as it
  /// lives; a name that carries any other folder resolves to nothing (Windows, where the name
  /// carries the folder's handle; nothing to do where the name is the system's own).
  struct HandedOutFolder {
    explicit HandedOutFolder(const DirFd& folder);
    HandedOutFolder(const HandedOutFolder&) = delete;
    HandedOutFolder& operator=(const HandedOutFolder&) = delete;
    ~HandedOutFolder();

    const DirFd& dir;
  };

  sqlite3_vfs vfs_{};
  sqlite3_vfs* system_layer_ = nullptr;  // the system's own layer this one builds on
  DirFd dir_;
  HandedOutFolder handed_out_{dir_};
  std::string name_;
  std::string prefix_;
  std::string database_name_;
  std::string database_path_;
  SpoolAccess access_;
  NativeHandle database_guard_;  // kez's own check of the database, held while SQLite holds it
};

}  // namespace kez
