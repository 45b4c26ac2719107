#include "sys/spool_vfs.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fault_point.hpp"
#include "sys/spool_vfs_backend.hpp"
#include "sys/win32/fault_point.hpp"
#include "sys/win32/nt_file.hpp"
#include "sys/win32/wide_text.hpp"

namespace kez {

// Why this is safe, and why it looks the way it does.
//
// SQLite reaches its files by name: the database when it opens it, the
// journal and WAL at every transaction, and the shared-memory file of a WAL
// database, long after kez checked the perch folder. Windows has no path
// that resolves through an open handle (as Linux's /proc/self/fd does), so
// no name SQLite could be given is safe to look up as a path: any folder
// along it may be renamed, or replaced by a junction, in between.
//
// So no name this layer hands SQLite is looked up as a path at all. Each
// names the folder by the handle this object holds, written into it:
// "\\?\kez-spool\<w or r>\<handle in hex>\<file>". SQLite's win32 layer,
// which alone locks the database and maps its shared memory the way other
// programs on the spool agree with, reaches files only through its table
// of system calls; this layer routes the four of them that take a file name
// (CreateFileW, GetFileAttributesW, GetFileAttributesExW, DeleteFileW), once
// for the whole process, and for names of this form alone does each as a
// one-name step relative to the folder's handle: NtCreateFile with the
// handle as its root directory. Every other name goes to the system as it
// came, so SQLite's use elsewhere in the process is unchanged. The names
// lead nowhere when looked up as paths (no device is called "kez-spool"),
// so a call that were not routed would fail rather than open a path.
//
// Each routed open takes the name itself, never what a reparse point
// (symlink, junction) leads to (FILE_OPEN_REPARSE_POINT), and keeps only a
// regular file on disk: not a folder, not a reparse point, not a device or
// pipe. It also checks that the file opened is the name in the folder as
// the system sees it now (the final path of both handles): a layer that
// follows a link without reporting it as a reparse point, as wine does with
// a Unix symlink, is caught by that. A refused file fails with an error
// SQLite does not retry. The open does not wait for another program's
// opportunistic lock to be given up (FILE_COMPLETE_IF_OPLOCKED), so nothing
// holds it; SQLite's own bounded retries on a sharing violation are all the
// waiting there is. Every file is shared for deletion too, so an open spool
// never keeps a perch from being renamed or removed.
//
// The letter after the prefix is the connection's access: under "r" the
// routed calls create, write and delete nothing, whatever SQLite asks (the
// shared-memory file it opens by itself included), so a read-only
// connection cannot change the spool even by a fault in this layer's flags.
//
// Everything SQLite asks for outside the folder (a super-journal named in a
// hot journal, a temp file) is refused: spool connections keep temp storage
// in memory. Windows gives files the folder's inherited access, so there is
// no mode or owner to set, and it keeps folder entries durable by itself.

namespace {

using WideName = std::wstring_view;

constexpr std::wstring_view kRoutedPrefix = L"\\\\?\\kez-spool\\";
constexpr char kReadWriteMark = 'w';
constexpr char kReadOnlyMark = 'r';

// Neither is one SQLite's win32 layer retries, so a refusal fails at once.
constexpr DWORD kRefusedFile = ERROR_CANT_ACCESS_FILE;
constexpr DWORD kRefusedWrite = ERROR_WRITE_PROTECT;

// The folders of the living spool layers. A routed name carries its folder's
// handle, and a handle's value is only a number: a name of that form that kez
// did not hand out would reach whatever the process holds under it. Only the
// folders handed out resolve; any other resolves to nothing. Part of the one
// process-wide routing, so it lives as long as the process.
class HandedOutFolders {
 public:
  void add(HANDLE folder) {
    AcquireSRWLockExclusive(&lock_);
    folders_.push_back(folder);
    ReleaseSRWLockExclusive(&lock_);
  }
  void remove(HANDLE folder) {
    AcquireSRWLockExclusive(&lock_);
    const auto found = std::find(folders_.begin(), folders_.end(), folder);
    if (found != folders_.end()) {
      folders_.erase(found);
    }
    ReleaseSRWLockExclusive(&lock_);
  }
  bool contains(HANDLE folder) {
    AcquireSRWLockShared(&lock_);
    const bool found = std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
    ReleaseSRWLockShared(&lock_);
    return found;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<HANDLE> folders_;
};

HandedOutFolders& handed_out_folders() {
  static HandedOutFolders folders;
  return folders;
}

// Set once by route_sqlite_file_calls(), before any spool layer exists.
bool win32_calls_routed = false;

// A name of the routed form, taken apart.
struct RoutedName {
  HANDLE folder = nullptr;
  bool read_only = true;
  WideName name;
};

// A single file name: no folder step, no stream (":"), nothing relative.
bool is_plain_name(WideName name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == WideName::npos;
}

std::optional<RoutedName> routed_name(LPCWSTR path) {
  if (path == nullptr) {
    return std::nullopt;
  }
  WideName rest = path;
  if (!rest.starts_with(kRoutedPrefix)) {
    return std::nullopt;
  }
  rest.remove_prefix(kRoutedPrefix.size());
  if (rest.size() < 2 || (rest[0] != kReadWriteMark && rest[0] != kReadOnlyMark) ||
      rest[1] != L'\\') {
    return std::nullopt;
  }
  RoutedName routed;
  routed.read_only = rest[0] == kReadOnlyMark;
  rest.remove_prefix(2);
  const std::size_t end = rest.find(L'\\');
  if (end == 0 || end == WideName::npos || end > 2 * sizeof(void*)) {
    return std::nullopt;
  }
  std::uintptr_t value = 0;
  for (const wchar_t digit : rest.substr(0, end)) {
    const int nibble = digit >= L'0' && digit <= L'9'   ? digit - L'0'
                       : digit >= L'a' && digit <= L'f' ? digit - L'a' + 10
                                                        : -1;
    if (nibble < 0) {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uintptr_t>(nibble);
  }
  routed.folder = reinterpret_cast<HANDLE>(value);
  routed.name = rest.substr(end + 1);
  if (!is_plain_name(routed.name)) {
    return std::nullopt;
  }
  return routed;
}

struct Opened {
  NativeHandle handle;
  NTSTATUS status = 0;
  bool created = false;
};

// The status NtCreateFile answers FILE_CREATE with when the name exists.
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
// What a folder that was not handed out gives, as a folder that is not there.
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003AL);

// Opens name in folder, the name itself and never what a reparse point
// leads to, without waiting for an opportunistic lock. On failure sets the
// thread's last error as a Win32 call would and returns no handle. An open
// that does a job (opening for SQLite, deleting) passes the fault point of
// its site; one that only looks at a name passes none, as on POSIX.
Opened open_in_folder(std::optional<FaultSite> site, HANDLE folder, WideName name,
                      ACCESS_MASK access, ULONG disposition, ULONG options) {
  if (!handed_out_folders().contains(folder)) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return {.handle = NativeHandle(), .status = kPathNotFound, .created = false};
  }
  UNICODE_STRING unicode_name{};
  unicode_name.Buffer = const_cast<PWSTR>(name.data());
  unicode_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  unicode_name.MaximumLength = unicode_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  // Case-insensitive, as every Win32 call names files.
  InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status_block{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const auto create = [&] {
    return ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes,
                          &status_block, nullptr, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                          options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                              FILE_COMPLETE_IF_OPLOCKED,
                          nullptr, 0);
  };
  const NTSTATUS status = site ? win32::through_status_fault_point(*site, create) : create();
  if (!NT_SUCCESS(status)) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return {.handle = NativeHandle(), .status = status, .created = false};
  }
  return {.handle = NativeHandle(handle),
          .status = status,
          .created = status_block.Information == FILE_CREATED};
}

// True for a regular file on disk, opened by its own name in folder.
bool is_regular_file_in_place(HANDLE file, HANDLE folder, WideName name) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileType(file) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         win32::opened_in_place(file, folder, name);
}

std::optional<ULONG> disposition_of(DWORD creation) {
  switch (creation) {
    case CREATE_NEW:
      return FILE_CREATE;
    case OPEN_ALWAYS:
      return FILE_OPEN_IF;
    case OPEN_EXISTING:
      return FILE_OPEN;
    default:
      // SQLite asks for no other; what it never asks for is not offered.
      return std::nullopt;
  }
}

constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA |
                               FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC |
                               WRITE_OWNER;

// Opens a regular file in the folder for SQLite; the routed CreateFileW.
HANDLE open_routed(const RoutedName& routed, DWORD access, DWORD creation, DWORD flags) {
  const std::optional<ULONG> disposition = disposition_of(creation);
  if (!disposition || (flags & (FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OVERLAPPED)) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (routed.read_only && ((access & kWriteAccess) != 0 || *disposition != FILE_OPEN)) {
    ::SetLastError(kRefusedWrite);
    return INVALID_HANDLE_VALUE;
  }
  // A name that is to be created is created exclusively first, and only
  // opened when it exists, as POSIX's O_CREAT | O_EXCL does: a link that
  // leads nowhere, which a layer that follows links would create the target
  // of, is then never created through.
  const bool may_create = *disposition == FILE_OPEN_IF;
  Opened opened = open_in_folder(FaultSite::Open, routed.folder, routed.name, access,
                                 may_create ? FILE_CREATE : *disposition, FILE_NON_DIRECTORY_FILE);
  if (may_create && opened.status == kNameCollision) {
    opened = open_in_folder(FaultSite::Open, routed.folder, routed.name, access, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE);
  }
  if (!opened.handle) {
    return INVALID_HANDLE_VALUE;
  }
  if (!is_regular_file_in_place(opened.handle.get(), routed.folder, routed.name)) {
    ::SetLastError(kRefusedFile);
    return INVALID_HANDLE_VALUE;
  }
  // A file made here holds only what SQLite writes to it from now on: a
  // simulated crash before SQLite flushes it loses all of that. (A file that
  // was there already keeps what it held: SQLite's writes to it are kept as
  // written, as the database's are on POSIX.)
  if (opened.created) {
    fault_note_written(opened.handle.get());
  }
  // As CreateFileW reports it; SQLite does not look, but others may.
  ::SetLastError(!opened.created && creation == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return opened.handle.release();
}

// What a name in the folder is, looked at without following a reparse point.
std::optional<BY_HANDLE_FILE_INFORMATION> look_at(HANDLE folder, WideName name) {
  const Opened opened = open_in_folder(std::nullopt, folder, name, 0, FILE_OPEN, 0);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!opened.handle || !::GetFileInformationByHandle(opened.handle.get(), &info)) {
    return std::nullopt;
  }
  // A pipe or device in a folder has no file attributes of its own to go by.
  if (::GetFileType(opened.handle.get()) != FILE_TYPE_DISK) {
    info.dwFileAttributes |= FILE_ATTRIBUTE_DEVICE;
  }
  return info;
}

// Removes the file (never a folder) name in the folder, a reparse point
// itself and never what it leads to; false with the last error set when
// that fails. Open files are shared for deletion, and POSIX semantics take
// the name away at once, so a new file of that name can be made at once.
bool delete_in_folder(HANDLE folder, WideName name) {
  const Opened opened =
      open_in_folder(FaultSite::Unlink, folder, name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!opened.handle) {
    return false;
  }
  // What a link that was followed without being reported leads to is not
  // the name's to delete.
  if (!win32::opened_in_place(opened.handle.get(), folder, name)) {
    ::SetLastError(kRefusedFile);
    return false;
  }
  // FileDispositionInfoEx and its flags, which mingw declares only for
  // builds that require Windows 10 1709: kez asks for them and falls back.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDeletePosixIgnoringReadOnly = 0x1 | 0x2 | 0x10;
  return win32::through_fault_point(FaultSite::Unlink, [&] {
           DWORD posix_delete = kDeletePosixIgnoringReadOnly;
           if (::SetFileInformationByHandle(opened.handle.get(), kDispositionInfoEx, &posix_delete,
                                            sizeof posix_delete)) {
             return TRUE;
           }
           // Systems before Windows 10 1709, file systems without POSIX deletes,
           // wine: the name goes when the last handle on the file closes.
           FILE_DISPOSITION_INFO classic_delete{TRUE};
           return ::SetFileInformationByHandle(opened.handle.get(), FileDispositionInfo,
                                               &classic_delete, sizeof classic_delete);
         }) != 0;
}

// The routed system calls: names of the routed form go to the folder,
// every other name to the system as it came.

HANDLE WINAPI routed_create_file(LPCWSTR path, DWORD access, DWORD share,
                                 LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
                                 HANDLE template_file) {
  const std::optional<RoutedName> routed = routed_name(path);
  if (!routed) {
    return ::CreateFileW(path, access, share, security, creation, flags, template_file);
  }
  return open_routed(*routed, access, creation, flags);
}

DWORD WINAPI routed_get_file_attributes(LPCWSTR path) {
  const std::optional<RoutedName> routed = routed_name(path);
  if (!routed) {
    return ::GetFileAttributesW(path);
  }
  const std::optional<BY_HANDLE_FILE_INFORMATION> info = look_at(routed->folder, routed->name);
  return info ? info->dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

BOOL WINAPI routed_get_file_attributes_ex(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
  const std::optional<RoutedName> routed = routed_name(path);
  if (!routed) {
    return ::GetFileAttributesExW(path, level, out);
  }
  if (level != GetFileExInfoStandard) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::optional<BY_HANDLE_FILE_INFORMATION> info = look_at(routed->folder, routed->name);
  if (!info) {
    return FALSE;
  }
  auto& data = *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(out);
  data.dwFileAttributes = info->dwFileAttributes;
  data.ftCreationTime = info->ftCreationTime;
  data.ftLastAccessTime = info->ftLastAccessTime;
  data.ftLastWriteTime = info->ftLastWriteTime;
  data.nFileSizeHigh = info->nFileSizeHigh;
  data.nFileSizeLow = info->nFileSizeLow;
  return TRUE;
}

BOOL WINAPI routed_delete_file(LPCWSTR path) {
  const std::optional<RoutedName> routed = routed_name(path);
  if (!routed) {
    return ::DeleteFileW(path);
  }
  if (routed->read_only) {
    ::SetLastError(kRefusedWrite);
    return FALSE;
  }
  return delete_in_folder(routed->folder, routed->name) ? TRUE : FALSE;
}

#ifdef KEZ_FAULT_SIMULATION
// In a fault-simulation build the win32 layer's own reads, writes, flushes,
// locks and truncations pass through fault points too, routed through its
// table of system calls as the calls that take names are. Its flushes are
// in the table, so a file it created is kept from a simulated crash once it
// is flushed (see open_routed).

BOOL WINAPI faulty_read_file(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                             LPOVERLAPPED at) {
  return win32::through_fault_point(FaultSite::Read,
                                    [&] { return ::ReadFile(file, buffer, size, read, at); });
}

BOOL WINAPI faulty_write_file(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                              LPOVERLAPPED at) {
  // All of it, for a planted defect that takes a failed write for a whole one.
  if (written != nullptr) {
    *written = size;
  }
  return win32::through_fault_point(FaultSite::Write,
                                    [&] { return ::WriteFile(file, buffer, size, written, at); });
}

BOOL WINAPI faulty_flush_file_buffers(HANDLE file) {
  if (!win32::through_fault_point(FaultSite::Flush, [&] { return ::FlushFileBuffers(file); })) {
    return FALSE;
  }
  fault_note_flushed(file);
  return TRUE;
}

BOOL WINAPI faulty_lock_file_ex(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                                LPOVERLAPPED at) {
  return win32::through_fault_point(
      FaultSite::Lock, [&] { return ::LockFileEx(file, flags, reserved, low, high, at); });
}

BOOL WINAPI faulty_unlock_file_ex(HANDLE file, DWORD reserved, DWORD low, DWORD high,
                                  LPOVERLAPPED at) {
  return win32::through_fault_point(FaultSite::Unlock,
                                    [&] { return ::UnlockFileEx(file, reserved, low, high, at); });
}

BOOL WINAPI faulty_set_end_of_file(HANDLE file) {
  return win32::through_fault_point(FaultSite::SetMode, [&] { return ::SetEndOfFile(file); });
}

void route_win32_faults(sqlite3_vfs* win32_layer) {
  const auto route = [win32_layer](const char* call, auto* faulty_call) {
    spool_vfs_backend::replace_system_call(win32_layer, call,
                                           reinterpret_cast<sqlite3_syscall_ptr>(faulty_call));
  };
  route("ReadFile", faulty_read_file);
  route("WriteFile", faulty_write_file);
  route("FlushFileBuffers", faulty_flush_file_buffers);
  route("LockFileEx", faulty_lock_file_ex);
  route("UnlockFileEx", faulty_unlock_file_ex);
  route("SetEndOfFile", faulty_set_end_of_file);
}
#endif

}  // namespace

const char* spool_vfs_backend::system_layer_name() {
  return "win32";
}

bool spool_vfs_backend::file_calls_routed() {
  return win32_calls_routed;
}

// Routes the win32 layer's file-name calls; throws when this SQLite lacks one
// of them, as then a spool name could reach the system as a path.
void route_sqlite_file_calls() {
  static const bool routed = [] {
    sqlite3_vfs* win32_layer = spool_vfs_backend::replaceable_system_layer();
    if (win32_layer == nullptr) {
      return false;
    }
    const auto route = [win32_layer](const char* call, auto* routed_call) {
      return spool_vfs_backend::replace_system_call(
                 win32_layer, call, reinterpret_cast<sqlite3_syscall_ptr>(routed_call)) != nullptr;
    };
    // Each is attempted, so that what is routable is routed either way.
    const bool create = route("CreateFileW", routed_create_file);
    const bool attributes = route("GetFileAttributesW", routed_get_file_attributes);
    const bool attributes_ex = route("GetFileAttributesExW", routed_get_file_attributes_ex);
    const bool remove = route("DeleteFileW", routed_delete_file);
    win32_calls_routed = create && attributes && attributes_ex && remove;
#ifdef KEZ_FAULT_SIMULATION
    route_win32_faults(win32_layer);
#endif
    return win32_calls_routed;
  }();
  if (!routed) {
    throw std::runtime_error(
        "SQLite's win32 file layer cannot be made to open in the perch folder");
  }
}

// FlushFileBuffers, which SQLite's win32 layer calls, already writes through
// the drive's cache.
const char* spool_durability_pragmas() {
  return nullptr;
}

SpoolVfs::HandedOutFolder::HandedOutFolder(const DirFd& folder) : dir(folder) {
  handed_out_folders().add(dir.get());
}

SpoolVfs::HandedOutFolder::~HandedOutFolder() {
  handed_out_folders().remove(dir.get());
}

namespace {

// A name of the folder as SQLite gave it (UTF-8), in UTF-16; empty, which no
// call takes, when it is not UTF-8.
std::wstring wide_name(std::string_view name) {
  return win32::exact_wide_from_utf8(name).value_or(std::wstring());
}

}  // namespace

bool SpoolVfs::names_one_file(std::string_view name) {
  return is_plain_name(wide_name(name));
}

struct SpoolVfs::Callbacks {
  static SpoolVfs& self(sqlite3_vfs* vfs) { return *static_cast<SpoolVfs*>(vfs->pAppData); }

  static int open(sqlite3_vfs* raw, const char* path, sqlite3_file* file, int flags,
                  int* out_flags) {
    SpoolVfs& vfs = self(raw);
    file->pMethods = nullptr;
    const char* name = name_in_folder(vfs, path);
    if (name == nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0) {
      return SQLITE_CANTOPEN;
    }
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != vfs.database_name_) {
      return SQLITE_CANTOPEN;
    }
    if (vfs.access_ == SpoolAccess::ReadOnly) {
      flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE)) |
              SQLITE_OPEN_READONLY;
    }
    // The win32 layer opens the name through the routed CreateFileW: in the
    // folder, a regular file, never through a reparse point.
    return vfs.system_layer_->xOpen(vfs.system_layer_, path, file, flags, out_flags);
  }

  static int remove(sqlite3_vfs* raw, const char* path, int /*sync_folder*/) {
    const SpoolVfs& vfs = self(raw);
    const char* name = name_in_folder(vfs, path);
    if (name == nullptr || vfs.access_ == SpoolAccess::ReadOnly) {
      return SQLITE_IOERR_DELETE;
    }
    if (!delete_in_folder(vfs.dir_.get(), wide_name(name))) {
      const DWORD error = ::GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                 ? SQLITE_IOERR_DELETE_NOENT
                 : SQLITE_IOERR_DELETE;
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
    const std::optional<BY_HANDLE_FILE_INFORMATION> info = look_at(vfs.dir_.get(), wide_name(name));
    if (!info) {
      return SQLITE_OK;
    }
    const DWORD attributes = info->dwFileAttributes;
    const bool regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                        FILE_ATTRIBUTE_DEVICE)) == 0;
    if (flags == SQLITE_ACCESS_EXISTS) {
      // As SQLite's own layers: an empty file is no hot journal. Anything
      // but a regular file exists, so that opening it is refused.
      *result = !regular || info->nFileSizeHigh != 0 || info->nFileSizeLow != 0 ? 1 : 0;
    } else if (flags == SQLITE_ACCESS_READWRITE) {
      // A read-only connection never writes, so nothing is writable to it.
      *result = vfs.access_ == SpoolAccess::ReadWrite && regular &&
                        (attributes & FILE_ATTRIBUTE_READONLY) == 0
                    ? 1
                    : 0;
    } else {
      *result = regular ? 1 : 0;
    }
    return SQLITE_OK;
  }
};

SpoolVfs::SpoolVfs(const DirFd& perch_dir, std::string_view database_name, SpoolAccess access)
    : dir_(perch_dir.duplicate()), database_name_(database_name), access_(access) {
  system_layer_ = spool_vfs_backend::routed_system_layer();
  char folder[(2 * sizeof(void*)) + 1];
  std::snprintf(folder, sizeof folder, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(dir_.get())));
  const char mark = access_ == SpoolAccess::ReadOnly ? kReadOnlyMark : kReadWriteMark;
  prefix_ = std::string("\\\\?\\kez-spool\\") + mark + "\\" + folder + "\\";
  database_path_ = prefix_ + database_name_;
  register_layer(
      {.open = Callbacks::open, .remove = Callbacks::remove, .access = Callbacks::access},
      system_layer_->szOsFile);
}

}  // namespace kez
