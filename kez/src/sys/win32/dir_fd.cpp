#include "sys/dir_fd.hpp"

#include <windows.h>

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "sys/errno_error.hpp"
#include "sys/fault_point.hpp"
#include "sys/utf8_path.hpp"
#include "sys/win32/fault_point.hpp"
#include "sys/win32/long_path.hpp"
#include "sys/win32/nt_file.hpp"
#include "sys/win32/wide_text.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez {
namespace {

using win32::Missing;
using win32::OpenKind;

// What a folder handle is used for: listing it, and opening names in it.
constexpr unsigned long kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE;

constexpr unsigned long kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// NtCreateFile's answers when the name is not the kind asked for.
constexpr long kStatusNotADirectory = static_cast<long>(0xC0000103);
constexpr long kStatusFileIsADirectory = static_cast<long>(0xC00000BA);
// NtSetInformationFile's answer for a folder that still has entries.
constexpr long kStatusDirectoryNotEmpty = static_cast<long>(0xC0000101);

// A separator would walk more than one step without the checks that each
// step gets, "." and ".." would stay or go up, and a colon names one of a
// file's alternate data streams rather than a file of its own.
void require_single_name(const DirFd& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    throw_error(std::errc::invalid_argument,
                "not a name inside " + dir.path().string() + ": \"" + std::string(name) + "\"");
  }
}

[[noreturn]] void throw_symlink(const std::filesystem::path& path) {
  throw_error(std::errc::too_many_symbolic_link_levels,
              path.string() + " is a symlink; kez does not follow it");
}

std::string_view kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Folder:
      return "a directory";
    case EntryKind::Symlink:
      return "a symlink";
    case EntryKind::File:
    case EntryKind::Other:
      break;
  }
  return "not a regular file";
}

// A name opened as the wrong kind: the open refuses a folder as a file and a
// file as a folder before it could tell that either is a reparse point,
// which deserves the message a symlink gets.
[[noreturn]] void throw_wrong_kind(const DirFd& dir, std::string_view name, long status,
                                   const char* expected) {
  const std::optional<EntryInfo> info = dir.entry(name);
  if (info && info->kind == EntryKind::Symlink) {
    throw_symlink(dir.path_of(name));
  }
  if (status == kStatusFileIsADirectory) {
    throw_error(std::errc::is_a_directory, dir.path_of(name).string() + " is a directory");
  }
  throw_error(std::errc::not_a_directory, dir.path_of(name).string() + " is not " + expected);
}

bool is_wrong_kind(long status) {
  return status == kStatusNotADirectory || status == kStatusFileIsADirectory;
}

// Opens path, following what it names (the one place a path is resolved).
NativeHandle open_folder_path(const std::filesystem::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  return NativeHandle(win32::through_fault_point(
      FaultSite::Open,
      [&] {
        return ::CreateFileW(win32::extended_length_path(path).c_str(),
                             kFolderAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      },
      INVALID_HANDLE_VALUE));
}

bool is_missing_error(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

unsigned long access_for(OpenIntent intent) {
  switch (intent) {
    case OpenIntent::Read:
    case OpenIntent::ReadOrCreate:
      return GENERIC_READ;
    case OpenIntent::WriteOrCreate:
    case OpenIntent::CreateExclusive:
      return GENERIC_WRITE;
  }
  return GENERIC_READ;
}

}  // namespace

DirFd DirFd::open_path(const std::filesystem::path& path, bool create) {
  NativeHandle handle = open_folder_path(path);
  if (!handle) {
    const DWORD error = ::GetLastError();
    if (create && is_missing_error(error)) {
      return create_missing(path);
    }
    win32::throw_windows_error(error, "cannot open " + path.string());
  }
  if (win32::info_of(handle.get(), path.string()).kind != EntryKind::Folder) {
    throw_error(std::errc::not_a_directory, path.string() + " is not a directory");
  }
  return {std::move(handle), path};
}

std::optional<DirFd> DirFd::open_to_create_in(const std::filesystem::path& path) {
  NativeHandle handle = open_folder_path(path);
  if (handle) {
    return DirFd(std::move(handle), path);
  }
  if (!is_missing_error(::GetLastError())) {
    win32::throw_last_error("cannot open " + path.string());
  }
  return std::nullopt;
}

DirFd DirFd::duplicate() const {
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, fd_.get(), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    win32::throw_last_error("cannot duplicate the handle of " + path_.string());
  }
  return {NativeHandle(copy), path_};
}

std::optional<DirFd> DirFd::open_dir(std::string_view name) const {
  require_single_name(*this, name);
  win32::RelativeOpen opened =
      win32::open_relative(FaultSite::Open, fd_.get(), name, kFolderAccess, OpenKind::Folder);
  if (win32::is_missing_status(opened.status)) {
    return std::nullopt;
  }
  if (is_wrong_kind(opened.status)) {
    throw_wrong_kind(*this, name, opened.status, "a directory");
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot open " + path_of(name).string());
  }
  if (win32::info_of(opened, path_of(name).string()).kind != EntryKind::Folder) {
    throw_symlink(path_of(name));
  }
  return DirFd(std::move(opened.handle), path_of(name));
}

DirFd DirFd::open_or_create_dir(std::string_view name) const {
  require_single_name(*this, name);
  // One call that opens the folder or creates it: nothing can take the
  // name between a check and the creation. A new folder inherits the
  // access of the one it is in, which is what Windows gives a user's files.
  win32::RelativeOpen opened = win32::open_relative(
      FaultSite::CreateDir, fd_.get(), name, kFolderAccess, OpenKind::Folder, Missing::Create);
  if (is_wrong_kind(opened.status)) {
    throw_wrong_kind(*this, name, opened.status, "a directory");
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot create " + path_of(name).string());
  }
  if (win32::info_of(opened, path_of(name).string()).kind != EntryKind::Folder) {
    throw_symlink(path_of(name));
  }
  return {std::move(opened.handle), path_of(name)};
}

NativeHandle DirFd::open_file(std::string_view name, OpenIntent intent, FileMode /*mode*/) const {
  require_single_name(*this, name);
  const bool creates = intent != OpenIntent::Read;
  const bool exclusive = intent == OpenIntent::CreateExclusive;
  win32::RelativeOpen opened =
      win32::open_relative(FaultSite::Open, fd_.get(), name, access_for(intent), OpenKind::File,
                           creates ? Missing::Create : Missing::Fail, exclusive);
  if (win32::is_collision_status(opened.status)) {
    throw_error(std::errc::file_exists, path_of(name).string() + " exists already");
  }
  if (is_wrong_kind(opened.status)) {
    throw_wrong_kind(*this, name, opened.status, "a regular file");
  }
  if (win32::is_missing_status(opened.status)) {
    throw_error(std::errc::no_such_file_or_directory, "cannot open " + path_of(name).string());
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot open " + path_of(name).string());
  }
  const EntryInfo info = win32::info_of(opened, path_of(name).string());
  if (info.kind == EntryKind::Symlink) {
    throw_symlink(path_of(name));
  }
  if (info.kind != EntryKind::File) {
    throw_error(std::errc::invalid_argument,
                path_of(name).string() + " is " + std::string(kind_name(info.kind)));
  }
  return std::move(opened.handle);
}

bool DirFd::repair_access(std::string_view name, FileMode /*mode*/) const {
  // A file kez makes inherits its folder's access list; there are no mode
  // bits for a umask to take away, and so nothing to repair.
  require_single_name(*this, name);
  return false;
}

bool DirFd::readable_and_writable(std::string_view name) const {
  require_single_name(*this, name);
  const win32::RelativeOpen opened =
      win32::open_relative(fd_.get(), name, GENERIC_READ | GENERIC_WRITE, OpenKind::Any);
  return opened.handle && win32::info_of(opened, path_of(name).string()).kind != EntryKind::Symlink;
}

std::optional<EntryInfo> DirFd::entry(std::string_view name) const {
  require_single_name(*this, name);
  // Only the attributes are asked for, which no other handle's sharing can
  // refuse.
  const win32::RelativeOpen opened = win32::open_relative(fd_.get(), name, 0, OpenKind::Any);
  if (win32::is_missing_status(opened.status)) {
    return std::nullopt;
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot inspect " + path_of(name).string());
  }
  return win32::info_of(opened, path_of(name).string());
}

void DirFd::rename(std::string_view from, std::string_view to) const {
  require_single_name(*this, from);
  require_single_name(*this, to);
  // The open is the rename's first step, and fails as the rename would.
  const win32::RelativeOpen opened =
      win32::open_relative(FaultSite::Rename, fd_.get(), from, DELETE, OpenKind::Any);
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot replace " + path_of(to).string());
  }
  if (!opened.in_place) {
    // Renaming this handle would move what the link leads to into the folder.
    throw_symlink(path_of(from));
  }
  const long status = win32::through_status_fault_point(FaultSite::Rename, [&] {
    return win32::rename_by_handle(opened.handle.get(), fd_.get(), to);
  });
  if (!win32::nt_success(status)) {
    win32::throw_status(status, "cannot replace " + path_of(to).string());
  }
}

bool DirFd::unlink(std::string_view name) const {
  require_single_name(*this, name);
  // Not OpenKind::File: a symlink or junction to a folder is removed as the
  // link it is, as unlink() removes a symlink on POSIX. The open is the
  // removal's first step, and fails as the removal would.
  const win32::RelativeOpen opened =
      win32::open_relative(FaultSite::Unlink, fd_.get(), name, DELETE, OpenKind::Any);
  if (win32::is_missing_status(opened.status)) {
    return false;
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot remove " + path_of(name).string());
  }
  if (win32::info_of(opened, path_of(name).string()).kind == EntryKind::Folder) {
    throw_error(std::errc::is_a_directory,
                "cannot remove " + path_of(name).string() + ": it is a directory");
  }
  if (!opened.in_place) {
    // The system followed a link it does not show as one (wine with a Unix
    // symlink): deleting this handle would delete what the link leads to.
    throw_error(std::errc::too_many_symbolic_link_levels,
                "cannot remove " + path_of(name).string() +
                    ": it is a link this system follows, and kez removes nothing through one");
  }
  const long status = win32::through_status_fault_point(
      FaultSite::Unlink, [&] { return win32::delete_by_handle(opened.handle.get()); });
  if (!win32::nt_success(status)) {
    win32::throw_status(status, "cannot remove " + path_of(name).string());
  }
  return true;
}

bool DirFd::remove_dir(std::string_view name) const {
  require_single_name(*this, name);
  const win32::RelativeOpen opened =
      win32::open_relative(FaultSite::Unlink, fd_.get(), name, DELETE, win32::OpenKind::Folder);
  if (win32::is_missing_status(opened.status)) {
    return false;
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot remove " + path_of(name).string());
  }
  if (!opened.in_place) {
    throw_error(std::errc::too_many_symbolic_link_levels,
                "cannot remove " + path_of(name).string() +
                    ": it is a link this system follows, and kez removes nothing through one");
  }
  const long status = win32::through_status_fault_point(
      FaultSite::Unlink, [&] { return win32::delete_by_handle(opened.handle.get()); });
  if (status == kStatusDirectoryNotEmpty) {
    throw_error(std::errc::directory_not_empty,
                "cannot remove " + path_of(name).string() + ": something was added to it");
  }
  if (!win32::nt_success(status)) {
    win32::throw_status(status, "cannot remove " + path_of(name).string());
  }
  return true;
}

std::vector<std::string> DirFd::names() const {
  // The handle's listing position is shared with its duplicates: the first
  // call starts the listing over.
  alignas(FILE_ID_BOTH_DIR_INFO) std::array<std::byte, std::size_t{64} * 1024> buffer{};
  std::vector<std::string> names;
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!win32::through_fault_point(FaultSite::List, [&] {
          return ::GetFileInformationByHandleEx(fd_.get(), request, buffer.data(),
                                                static_cast<DWORD>(buffer.size()));
        })) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) {
        return names;
      }
      win32::throw_windows_error(error, "cannot list " + path_.string());
    }
    request = FileIdBothDirectoryInfo;
    std::size_t offset = 0;
    while (true) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        names.push_back(win32::utf8_from_wide(name));
      }
      if (entry->NextEntryOffset == 0) {
        break;
      }
      offset += entry->NextEntryOffset;
    }
  }
}

void DirFd::sync() const noexcept {
  // Windows has no flush of a folder's entries that a user may ask for:
  // NTFS logs its metadata changes, a rename among them, itself.
}

std::filesystem::path DirFd::real_path() const {
  const std::wstring final_path = win32::final_path(fd_.get());
  if (final_path.empty()) {
    win32::throw_last_error("cannot tell where " + path_.string() + " is");
  }
  // The answer is in the extended form; kez compares and prints paths in
  // their usual one.
  return win32::usual_form(final_path);
}

EntryInfo DirFd::info() const {
  return win32::info_of(fd_.get(), path_.string());
}

}  // namespace kez
