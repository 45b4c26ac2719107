#include "sys/spool_vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sys/fault_point.hpp"
#include "sys/posix/flush.hpp"
#include "sys/posix/handle_path.hpp"
#include "sys/posix/stat_info.hpp"
#include "sys/spool_vfs_backend.hpp"

namespace kez {

// Why this is safe, and why it looks the way it does.
//
// SQLite reaches its files by name: the database when it opens it, and the
// journal, WAL and shared-memory files at every transaction, long after kez
// checked the perch folder. So the names SQLite is given never pass through
// a path that could be swapped: on Linux they are "/proc/self/fd/<N>/<file>",
// where N is a descriptor of the perch folder this object owns. The kernel
// resolves /proc/self/fd/<N> to the folder the descriptor holds, not by
// looking its path up again, so whatever is renamed or replaced by a symlink
// along the folder's path, every name still lands in the folder kez walked
// to; the names are also short, whatever the length of the home's path
// (SQLite caps paths at 512 bytes).
//
// macOS has no /proc, and no other name that resolves through a descriptor:
// there the names start with the folder's path as the kernel knows it for the
// descriptor (F_GETPATH), free of symlinks at the time it is asked. That path
// is looked up again at every open, so it is only as good as it stays; the
// check after the database is opened (below) makes sure the name still leads
// to the file checked through the descriptor. A home whose path is longer
// than SQLite's cap cannot hold a spool there.
//
// This layer opens the journal, the WAL and any other file but the database
// itself with its own descriptor, openat() in the folder with O_NOFOLLOW and
// O_NONBLOCK, and refuses anything but a regular file: a FIFO planted as
// spool.db-journal cannot hold SQLite's hot-journal check. SQLite needs no
// locks on those files, so plain reads and writes serve.
//
// The database needs SQLite's own locking and shared memory, which only its
// unix layer does in a way other programs on the spool agree with; so the
// database is checked the same way first (created here with its mode and
// owner when missing), then handed to the unix layer by the same folder-
// relative name (which it opens with O_NOFOLLOW), and the file it opened is
// checked to be the one checked, both through the descriptor the unix layer
// holds and through the name.
//
// The unix layer opens that name, and the shared-memory file (the
// database's name plus "-shm"), with open() itself, and without O_NONBLOCK:
// a FIFO swapped in for the database between the check and that open, or
// planted as the -shm of a WAL spool, would hold a read-only open for good.
// No name can stand for the checked descriptor instead ("/proc/self/fd/<file>"
// is a symlink, which O_NOFOLLOW refuses, and the -shm name is derived from
// the database's), and the unix layer has no other way in but its table of
// system calls; so its open() is routed once, for the whole process, to one
// that adds O_NONBLOCK and keeps only regular files. On Linux that applies to
// names under "/proc/self/fd/" alone: only this layer hands SQLite such
// names, so every other open the unix layer makes, in kez or in a library
// beside it, goes on unchanged. On macOS the names are ordinary paths, so
// every open of the unix layer is routed; in kez every one is a spool's.
// A FIFO then opens without waiting and is closed and refused; the database
// open fails as for any file that cannot be opened.
//
// Everything SQLite asks for outside the folder (a super-journal named in a
// hot journal, a temp file) is refused: spool connections keep temp storage
// in memory.
//
// The registration belongs to one connection and its name is unique to this
// object, so nothing else here is shared between connections or threads;
// the routed open() is set up once, before the first spool connection
// opens, and only read after.

namespace {

constexpr mode_t kSpoolFileMode = 0600;
constexpr int kSectorSize = 4096;

// A journal, WAL or other file that is not the database: this layer's own.
struct OwnFile {
  sqlite3_file base;
  int fd;
  bool sync_folder;  // a new file: its folder entry is flushed with its first sync
  int folder_fd;
};

int retry_on_eintr(const auto& call) {
  int result = 0;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

OwnFile& own(sqlite3_file* file) {
  return *reinterpret_cast<OwnFile*>(file);
}

int own_close(sqlite3_file* file) {
  ::close(own(file).fd);
  own(file).fd = -1;
  return SQLITE_OK;
}

int own_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* bytes = static_cast<char*>(buffer);
  int done = 0;
  while (done < amount) {
    const ssize_t got = through_fault_point(FaultSite::Read, [&] {
      return ::pread(own(file).fd, bytes + done, static_cast<std::size_t>(amount - done),
                     offset + done);
    });
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SQLITE_IOERR_READ;
    }
    if (got == 0) {
      // SQLite requires the unread part zeroed on a short read.
      std::memset(bytes + done, 0, static_cast<std::size_t>(amount - done));
      return SQLITE_IOERR_SHORT_READ;
    }
    done += static_cast<int>(got);
  }
  return SQLITE_OK;
}

int own_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  const auto* bytes = static_cast<const char*>(buffer);
  int done = 0;
  while (done < amount) {
    fault_note_written(own(file).fd);
    const ssize_t put = through_fault_point(
        FaultSite::Write,
        [&] {
          return ::pwrite(own(file).fd, bytes + done, static_cast<std::size_t>(amount - done),
                          offset + done);
        },
        amount - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A full disk and a file-size limit are both "full" to SQLite.
      return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? SQLITE_FULL
                                                                  : SQLITE_IOERR_WRITE;
    }
    done += static_cast<int>(put);
  }
  return SQLITE_OK;
}

int own_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return retry_on_eintr([&] {
           return through_fault_point(FaultSite::SetMode,
                                      [&] { return ::ftruncate(own(file).fd, size); });
         }) == 0
             ? SQLITE_OK
             : SQLITE_IOERR_TRUNCATE;
}

int own_sync(sqlite3_file* file, int /*flags*/) {
  // The journal and the WAL hold the commit as much as the database does:
  // they get the full flush (F_FULLFSYNC on macOS) that the spool's
  // connection asks SQLite for on the database there.
  if (!posix::flush_descriptor(own(file).fd)) {
    return SQLITE_IOERR_FSYNC;
  }
  if (own(file).sync_folder) {
    // As SQLite's unix layer does: a failure to flush the folder is not fatal.
    posix::flush_descriptor(own(file).folder_fd);
    own(file).sync_folder = false;
  }
  return SQLITE_OK;
}

int own_file_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat info {};
  if (::fstat(own(file).fd, &info) != 0) {
    return SQLITE_IOERR_FSTAT;
  }
  *size = info.st_size;
  return SQLITE_OK;
}

int own_lock(sqlite3_file* /*file*/, int /*level*/) {
  return SQLITE_OK;
}

int own_check_reserved_lock(sqlite3_file* /*file*/, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

int own_file_control(sqlite3_file* /*file*/, int /*op*/, void* /*arg*/) {
  return SQLITE_NOTFOUND;
}

int own_sector_size(sqlite3_file* /*file*/) {
  return kSectorSize;
}

int own_device_characteristics(sqlite3_file* /*file*/) {
  // What SQLite's unix layer reports by default.
  return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

constexpr sqlite3_io_methods kOwnFileMethods = {
    .iVersion = 1,
    .xClose = own_close,
    .xRead = own_read,
    .xWrite = own_write,
    .xTruncate = own_truncate,
    .xSync = own_sync,
    .xFileSize = own_file_size,
    .xLock = own_lock,
    .xUnlock = own_lock,
    .xCheckReservedLock = own_check_reserved_lock,
    .xFileControl = own_file_control,
    .xSectorSize = own_sector_size,
    .xDeviceCharacteristics = own_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// The unix layer's own open(), kept when it is routed; set once, before any
// spool connection exists, and never changed after.
using OpenCall = int (*)(const char*, int, int);
OpenCall unix_open = nullptr;

constexpr std::string_view kFolderNamesPrefix = "/proc/self/fd/";

// True for the names this layer hands SQLite (see the comment at the top).
bool routed_name(const char* path) {
  if (path == nullptr) {
    return false;
  }
  return !posix::kPathThroughDescriptorIsPinned ||
         std::string_view(path).starts_with(kFolderNamesPrefix);
}

int open_regular_without_blocking(const char* path, int flags, int mode) {
  if (!routed_name(path)) {
    return unix_open(path, flags, mode);
  }
  const int fd = through_fault_point(FaultSite::Open,
                                     [&] { return unix_open(path, flags | O_NONBLOCK, mode); });
  if (fd < 0) {
    return fd;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // The unix layer expects blocking descriptors; a regular file never blocks
  // on open, so the flag has done its work.
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) {
    ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

#ifdef KEZ_FAULT_SIMULATION
// In a fault-simulation build the unix layer's own reads, writes, locks,
// truncations and removals of the database pass through fault points too,
// routed through its table of system calls as open() is. Its flushes are
// direct calls the table does not hold; they stay outside the simulation.
using PreadCall = ssize_t (*)(int, void*, std::size_t, off_t);
using PwriteCall = ssize_t (*)(int, const void*, std::size_t, off_t);
using FcntlCall = int (*)(int, int, ...);
using FtruncateCall = int (*)(int, off_t);
using UnlinkCall = int (*)(const char*);
PreadCall unix_pread = nullptr;
PreadCall unix_pread64 = nullptr;
PwriteCall unix_pwrite = nullptr;
PwriteCall unix_pwrite64 = nullptr;
FcntlCall unix_fcntl = nullptr;
FtruncateCall unix_ftruncate = nullptr;
UnlinkCall unix_unlink = nullptr;

ssize_t faulty_pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return through_fault_point(FaultSite::Read, [&] { return unix_pread(fd, buffer, size, offset); });
}
ssize_t faulty_pread64(int fd, void* buffer, std::size_t size, off_t offset) {
  return through_fault_point(FaultSite::Read,
                             [&] { return unix_pread64(fd, buffer, size, offset); });
}
ssize_t faulty_pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return through_fault_point(
      FaultSite::Write, [&] { return unix_pwrite(fd, buffer, size, offset); },
      static_cast<ssize_t>(size));
}
ssize_t faulty_pwrite64(int fd, const void* buffer, std::size_t size, off_t offset) {
  return through_fault_point(
      FaultSite::Write, [&] { return unix_pwrite64(fd, buffer, size, offset); },
      static_cast<ssize_t>(size));
}
int faulty_ftruncate(int fd, off_t size) {
  return through_fault_point(FaultSite::SetMode, [&] { return unix_ftruncate(fd, size); });
}
int faulty_unlink(const char* path) {
  return through_fault_point(FaultSite::Unlink, [&] { return unix_unlink(path); });
}
// The unix layer passes a pointer with the lock operations and an int or
// nothing with the others; only the locks are fault points.
int faulty_fcntl(int fd, int operation, ...) {
  va_list arguments;
  va_start(arguments, operation);
  int result = 0;
  if (operation == F_SETLK || operation == F_SETLKW || operation == F_GETLK) {
    auto* lock = va_arg(arguments, struct flock*);
    const FaultSite site = operation == F_GETLK      ? FaultSite::Lock
                           : lock->l_type == F_UNLCK ? FaultSite::Unlock
                                                     : FaultSite::Lock;
    result = through_fault_point(site, [&] { return unix_fcntl(fd, operation, lock); });
  } else if (operation == F_GETFL || operation == F_GETFD) {
    result = unix_fcntl(fd, operation);
  } else {
    result = unix_fcntl(fd, operation, va_arg(arguments, int));
  }
  va_end(arguments);
  return result;
}

template <class Call>
void route_call(sqlite3_vfs* unix_layer, const char* name, Call& original, Call faulty) {
  original = reinterpret_cast<Call>(spool_vfs_backend::replace_system_call(
      unix_layer, name, reinterpret_cast<sqlite3_syscall_ptr>(faulty)));
}

void route_unix_faults(sqlite3_vfs* unix_layer) {
  static const bool routed = [unix_layer] {
    route_call(unix_layer, "pread", unix_pread, &faulty_pread);
    route_call(unix_layer, "pread64", unix_pread64, &faulty_pread64);
    route_call(unix_layer, "pwrite", unix_pwrite, &faulty_pwrite);
    route_call(unix_layer, "pwrite64", unix_pwrite64, &faulty_pwrite64);
    route_call(unix_layer, "fcntl", unix_fcntl, &faulty_fcntl);
    route_call(unix_layer, "ftruncate", unix_ftruncate, &faulty_ftruncate);
    route_call(unix_layer, "unlink", unix_unlink, &faulty_unlink);
    return true;
  }();
  static_cast<void>(routed);
}
#endif

}  // namespace

const char* spool_vfs_backend::system_layer_name() {
  return "unix";
}

bool spool_vfs_backend::file_calls_routed() {
  return unix_open != nullptr;
}

// Routes the unix layer's open() through open_regular_without_blocking; throws
// when this SQLite has no open() to route, as then the spool cannot be opened
// without the risk of blocking.
void route_sqlite_file_calls() {
  static const bool routed = [] {
    sqlite3_vfs* unix_layer = spool_vfs_backend::replaceable_system_layer();
    if (unix_layer == nullptr) {
      return false;
    }
    // The routed open() goes on through the layer's own.
    unix_open = reinterpret_cast<OpenCall>(spool_vfs_backend::replace_system_call(
        unix_layer, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_regular_without_blocking)));
#ifdef KEZ_FAULT_SIMULATION
    route_unix_faults(unix_layer);
#endif
    return unix_open != nullptr;
  }();
  if (!routed) {
    throw std::runtime_error("SQLite's unix file layer cannot be made to open without blocking");
  }
}

const char* spool_durability_pragmas() {
#ifdef __APPLE__
  // On macOS fsync() only hands the data to the drive, whose cache may still
  // lose it at a power cut; F_FULLFSYNC reaches the platter, and SQLite uses
  // it only when asked.
  return "PRAGMA fullfsync = ON; PRAGMA checkpoint_fullfsync = ON";
#else
  // Elsewhere fsync() already means durable.
  return nullptr;
#endif
}

// The names are the system's own paths through the folder's descriptor: there
// is nothing of kez's in them to resolve.
SpoolVfs::HandedOutFolder::HandedOutFolder(const DirFd& folder) : dir(folder) {}
SpoolVfs::HandedOutFolder::~HandedOutFolder() = default;

bool SpoolVfs::names_one_file(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

struct SpoolVfs::Callbacks {
  static SpoolVfs& self(sqlite3_vfs* vfs) { return *static_cast<SpoolVfs*>(vfs->pAppData); }

  // The file name in the folder that path names, or nullptr when path is
  // anything else.

  // The mode and owner a new file gets: the database kSpoolFileMode and the
  // folder's owner; the others those of the database, so that whoever can
  // use the database can use them.
  static void settle_new_file(const SpoolVfs& vfs, int fd, bool is_database) {
    struct stat model {};
    if (is_database ||
        ::fstatat(vfs.dir_.get(), vfs.database_name_.c_str(), &model, AT_SYMLINK_NOFOLLOW) != 0) {
      if (::fstat(vfs.dir_.get(), &model) != 0) {
        throw std::system_error(errno, std::generic_category());
      }
      model.st_mode = kSpoolFileMode;
    }
    ::fchmod(fd, model.st_mode & 0777);
    if (::geteuid() == 0 && model.st_uid != 0) {
      // Root in someone else's perch: what it creates must stay theirs.
      if (::fchown(fd, model.st_uid, model.st_gid) != 0) {
        throw std::system_error(errno, std::generic_category());
      }
    }
  }

  // Opens name in the folder as flags ask, without following a symlink or
  // blocking, and only when it is (or is created as) a regular file; -1
  // otherwise. Sets created when this call made the file.
  static int open_checked(const SpoolVfs& vfs, const char* name, int& flags, bool is_database) {
    const bool writable = vfs.access_ == SpoolAccess::ReadWrite && (flags & SQLITE_OPEN_READWRITE);
    const int base = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    bool created = false;
    if (writable && (flags & SQLITE_OPEN_CREATE)) {
      fd = through_fault_point(FaultSite::Open, [&] {
        return ::openat(vfs.dir_.get(), name, base | O_RDWR | O_CREAT | O_EXCL, kSpoolFileMode);
      });
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST && !(flags & SQLITE_OPEN_EXCLUSIVE)) {
        fd = through_fault_point(FaultSite::Open,
                                 [&] { return ::openat(vfs.dir_.get(), name, base | O_RDWR); });
      }
    } else if (writable) {
      fd = through_fault_point(FaultSite::Open,
                               [&] { return ::openat(vfs.dir_.get(), name, base | O_RDWR); });
    }
    if (fd < 0 && (!writable || (errno != EISDIR && errno != ELOOP && errno != ENOENT))) {
      // As SQLite's unix layer: what cannot be written may still be read.
      fd = through_fault_point(FaultSite::Open,
                               [&] { return ::openat(vfs.dir_.get(), name, base | O_RDONLY); });
      if (fd >= 0) {
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
      }
    }
    if (fd < 0) {
      return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return -1;
    }
    if (created) {
      try {
        settle_new_file(vfs, fd, is_database);
      } catch (const std::exception&) {
        ::unlinkat(vfs.dir_.get(), name, 0);
        ::close(fd);
        return -1;
      }
    }
    return fd;
  }

  static int open_database(SpoolVfs& vfs, const char* path, const char* name, sqlite3_file* file,
                           int flags, int* out_flags) {
    int checked_flags = flags;
    NativeHandle guard(open_checked(vfs, name, checked_flags, true));
    if (!guard) {
      return SQLITE_CANTOPEN;
    }
    // The file exists now, with its mode and owner; the unix layer opens it
    // as it stands, read-only when this check could only read it.
    const int unix_flags = checked_flags & ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
    const int result =
        vfs.system_layer_->xOpen(vfs.system_layer_, path, file, unix_flags, out_flags);
    if (result != SQLITE_OK) {
      return result;
    }
    // The unix layer tells whether its descriptor is still the file its name
    // gives; the name must still give the file checked here, both in the
    // folder and through the path SQLite was given (which, on macOS, is looked
    // up again).
    int moved = 0;
    struct stat checked {};
    struct stat named {};
    struct stat given {};
    if (file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved != 0 || ::fstat(guard.get(), &checked) != 0 ||
        ::fstatat(vfs.dir_.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::lstat(path, &given) != 0 || posix::identity_of(checked) != posix::identity_of(named) ||
        posix::identity_of(checked) != posix::identity_of(given)) {
      file->pMethods->xClose(file);
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
    vfs.database_guard_ = std::move(guard);
    return SQLITE_OK;
  }

  static int open(sqlite3_vfs* raw, const char* path, sqlite3_file* file, int flags,
                  int* out_flags) {
    SpoolVfs& vfs = self(raw);
    file->pMethods = nullptr;
    const char* name = name_in_folder(vfs, path);
    if (name == nullptr) {
      return SQLITE_CANTOPEN;
    }
    try {
      if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        if (name != vfs.database_name_) {
          return SQLITE_CANTOPEN;
        }
        return open_database(vfs, path, name, file, flags, out_flags);
      }
      int opened_flags = flags;
      const int fd = open_checked(vfs, name, opened_flags, false);
      if (fd < 0) {
        return SQLITE_CANTOPEN;
      }
      OwnFile& own_file = own(file);
      own_file.fd = fd;
      own_file.sync_folder = (opened_flags & SQLITE_OPEN_CREATE) != 0;
      own_file.folder_fd = vfs.dir_.get();
      own_file.base.pMethods = &kOwnFileMethods;
      if (out_flags != nullptr) {
        *out_flags = opened_flags;
      }
      return SQLITE_OK;
    } catch (const std::exception&) {
      return SQLITE_CANTOPEN;
    }
  }

  static int remove(sqlite3_vfs* raw, const char* path, int sync_folder) {
    const SpoolVfs& vfs = self(raw);
    const char* name = name_in_folder(vfs, path);
    if (name == nullptr || vfs.access_ == SpoolAccess::ReadOnly) {
      return SQLITE_IOERR_DELETE;
    }
    if (through_fault_point(FaultSite::Unlink,
                            [&] { return ::unlinkat(vfs.dir_.get(), name, 0); }) != 0) {
      return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    }
    if (sync_folder != 0) {
      through_fault_point(FaultSite::Flush, [&] { return ::fsync(vfs.dir_.get()); });
    }
    return SQLITE_OK;
  }

  static int access(sqlite3_vfs* raw, const char* path, int flags, int* result) {
    const SpoolVfs& vfs = self(raw);
    *result = 0;
    const char* name = name_in_folder(vfs, path);
    if (name == nullptr) {
      return SQLITE_OK;
    }
    struct stat info {};
    if (::fstatat(vfs.dir_.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return SQLITE_OK;
    }
    if (flags == SQLITE_ACCESS_EXISTS) {
      // As SQLite's unix layer: an empty file is no hot journal. Anything
      // but a regular file exists, so that opening it is refused.
      *result = !S_ISREG(info.st_mode) || info.st_size > 0 ? 1 : 0;
    } else {
      const int mode = flags == SQLITE_ACCESS_READWRITE ? R_OK | W_OK : R_OK;
      // A read-only connection never writes, so nothing is writable to it.
      const bool refused = vfs.access_ == SpoolAccess::ReadOnly && (mode & W_OK) != 0;
      *result =
          !refused && ::faccessat(vfs.dir_.get(), name, mode, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
    }
    return SQLITE_OK;
  }
};

SpoolVfs::SpoolVfs(const DirFd& perch_dir, std::string_view database_name, SpoolAccess access)
    : dir_(perch_dir.duplicate()), database_name_(database_name), access_(access) {
  system_layer_ = spool_vfs_backend::routed_system_layer();
  prefix_ = posix::path_through_descriptor(dir_.get()) + "/";
  database_path_ = prefix_ + database_name_;
  register_layer(
      {.open = Callbacks::open, .remove = Callbacks::remove, .access = Callbacks::access},
      std::max(system_layer_->szOsFile, static_cast<int>(sizeof(OwnFile))));
}

}  // namespace kez
