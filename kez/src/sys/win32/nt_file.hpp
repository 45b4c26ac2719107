#pragma once

#include <string>
#include <string_view>

#include "sys/fault_point.hpp"
#include "sys/file_info.hpp"
#include "sys/native_handle.hpp"

namespace kez::win32 {

/// What kind of file a relative open accepts; anything else fails the open itself.
enum class OpenKind { Any, File, Folder };

/// What a relative open does when the name is missing.
enum class Missing { Fail, Create };

/// The outcome of open_relative: a handle, or the NTSTATUS the system refused it with.
struct RelativeOpen {
  NativeHandle handle;
  long status = 0;
  bool created = false;
  /// False when what was opened is not the name in the folder, as the system names both: a
  /// layer that follows a link without showing a reparse point (wine with a Unix symlink) led
  /// the open elsewhere. Such a handle is a symlink's to kez, and is never written, renamed or
  /// deleted through, since any of those would reach where the link leads.
  bool in_place = true;
};

/// Opens name, one component, in the folder folder: NtCreateFile with the folder as the root
/// directory, so nothing along a path is looked up again; FILE_OPEN_REPARSE_POINT, so a symlink
/// or junction is opened itself and never followed (reparse_point tells the caller); shared for
/// reading, writing and deletion, so that this handle never blocks another's rename or delete;
/// synchronous, for ReadFile and WriteFile. access is added to what every open needs (its
/// attributes, waiting on it). With Missing::Create and exclusive set, an existing name is
/// STATUS_OBJECT_NAME_COLLISION.
RelativeOpen open_relative(NativeHandleValue folder, std::string_view name, unsigned long access,
                           OpenKind kind, Missing missing = Missing::Fail, bool exclusive = false);

/// open_relative through the fault point of site (sys/fault_point.hpp): an armed point fails
/// the open with the failure kind's NTSTATUS and no handle.
RelativeOpen open_relative(FaultSite site, NativeHandleValue folder, std::string_view name,
                           unsigned long access, OpenKind kind, Missing missing = Missing::Fail,
                           bool exclusive = false);

/// Where the open handle is now, as the system names it (\\?\C:\...); empty, with the thread's
/// last error set, when it cannot say.
std::wstring final_path(NativeHandleValue handle);

/// True when file, opened by name in folder, is that name there, as the system names both now
/// (case-insensitively, as Windows compares names).
bool opened_in_place(NativeHandleValue file, NativeHandleValue folder, std::wstring_view name);

/// True for the statuses that say name is not there (nor a folder on its way).
bool is_missing_status(long status) noexcept;
/// True when status says the name exists already.
bool is_collision_status(long status) noexcept;

/// What the open handle is: a reparse point of any kind is EntryKind::Symlink, since kez
/// never goes through one; a device or anything else that is no file or folder is Other.
/// Throws std::system_error naming what.
EntryInfo info_of(NativeHandleValue handle, std::string_view what);
/// info_of for what open_relative opened: a Symlink as well when it was not opened in place.
EntryInfo info_of(const RelativeOpen& opened, std::string_view what);

/// Marks the open file or folder for deletion with POSIX semantics (its name goes at once,
/// even while others have it open), or where the system lacks them (wine, Windows before 10
/// 1709) the classic way, when the last handle closes. Returns the NTSTATUS.
long delete_by_handle(NativeHandleValue handle) noexcept;

/// Gives the open file the name to in the folder folder, replacing what is there with POSIX
/// semantics (atomic even while another process has the target open), or where the system
/// lacks them, with ReplaceIfExists. Returns the NTSTATUS.
long rename_by_handle(NativeHandleValue handle, NativeHandleValue folder,
                      std::string_view to) noexcept;

/// NT success: 0 and the informational statuses.
constexpr bool nt_success(long status) {
  return status >= 0;
}

}  // namespace kez::win32
