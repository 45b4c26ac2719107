#include "sys/win32/nt_file.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "sys/win32/fault_point.hpp"
#include "sys/win32/wide_text.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez::win32 {
namespace {

// NTSTATUS values kez tells apart; ntstatus.h cannot be included beside
// windows.h without redefinitions.
constexpr long kStatusObjectNameNotFound = static_cast<long>(0xC0000034);
constexpr long kStatusObjectPathNotFound = static_cast<long>(0xC000003A);
constexpr long kStatusObjectNameCollision = static_cast<long>(0xC0000035);
constexpr long kStatusDeletePending = static_cast<long>(0xC0000056);
constexpr long kStatusNoMemory = static_cast<long>(0xC0000017);
constexpr long kStatusAccessDenied = static_cast<long>(0xC0000022);
constexpr long kStatusSharingViolation = static_cast<long>(0xC0000043);

// Information classes and flags of NtSetInformationFile that mingw's
// winternl.h does not name.
constexpr int kFileDispositionInformation = 13;
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformation = 10;
constexpr int kFileRenameInformationEx = 65;
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILE_RENAME_INFORMATION as the kernel reads it: the Ex class takes flags
// where the classic one takes a BOOLEAN, in the same place.
struct RenameInformation {
  union {
    BOOLEAN replace_if_exists;
    ULONG flags;
  };
  HANDLE root_directory;
  ULONG name_length;
  WCHAR name[1];
};

long set_information(HANDLE handle, void* information, std::size_t size, int information_class) {
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(handle, &io, information, static_cast<ULONG>(size),
                                static_cast<FILE_INFORMATION_CLASS>(information_class));
}

// True when a status says the system does not know an information class or
// its flags, as wine and older Windows answer the POSIX forms.
bool refused_as_unknown(long status) {
  constexpr long kInvalidInfoClass = static_cast<long>(0xC0000003);
  constexpr long kNotImplemented = static_cast<long>(0xC0000002);
  constexpr long kNotSupported = static_cast<long>(0xC00000BB);
  constexpr long kInvalidParameter = static_cast<long>(0xC000000D);
  return status == kInvalidInfoClass || status == kNotImplemented || status == kNotSupported ||
         status == kInvalidParameter;
}

}  // namespace

namespace {

RelativeOpen open_once(NativeHandleValue folder, std::wstring& wide, unsigned long access,
                       OpenKind kind, ULONG disposition) {
  UNICODE_STRING object_name{};
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  // Case-insensitive, as every Win32 open is: "Spool" and "spool" are one
  // file on NTFS, and kez must see them as the system does.
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);

  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
  if (kind == OpenKind::File) {
    options |= FILE_NON_DIRECTORY_FILE;
  } else if (kind == OpenKind::Folder) {
    options |= FILE_DIRECTORY_FILE;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io{};
  RelativeOpen result;
  result.status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                     nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition, options, nullptr, 0);
  if (nt_success(result.status)) {
    result.handle.reset(handle);
    result.created = io.Information == FILE_CREATED;
    result.in_place = opened_in_place(handle, folder, wide);
  }
  return result;
}

}  // namespace

RelativeOpen open_relative(FaultSite site, NativeHandleValue folder, std::string_view name,
                           unsigned long access, OpenKind kind, Missing missing, bool exclusive) {
  RelativeOpen opened;
  opened.status = through_status_fault_point(site, [&] {
    opened = open_relative(folder, name, access, kind, missing, exclusive);
    return opened.status;
  });
  return opened;
}

RelativeOpen open_relative(NativeHandleValue folder, std::string_view name, unsigned long access,
                           OpenKind kind, Missing missing, bool exclusive) {
  std::wstring wide = wide_from_utf8(name);
  if (missing == Missing::Fail) {
    return open_once(folder, wide, access, kind, FILE_OPEN);
  }
  if (exclusive) {
    return open_once(folder, wide, access, kind, FILE_CREATE);
  }
  // Open-or-create as an exclusive create, then an open of what is there:
  // a layer that follows a dangling link silently (wine with a Unix symlink)
  // would create the file where the link leads, outside the folder, before
  // kez could see it was led there; an exclusive create stops at the link.
  // A name removed between the two steps is tried again, a few times.
  constexpr int kAttempts = 3;
  RelativeOpen existing;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    RelativeOpen created = open_once(folder, wide, access, kind, FILE_CREATE);
    if (!is_collision_status(created.status)) {
      return created;
    }
    existing = open_once(folder, wide, access, kind, FILE_OPEN);
    if (!is_missing_status(existing.status)) {
      return existing;
    }
  }
  return existing;
}

namespace {

// The final path as wine tells it past MAX_PATH, where its
// GetFinalPathNameByHandleW gives up with ERROR_MORE_DATA whatever the
// buffer: from the NT name of the handle, which that call itself reads. Wine
// names a file on a drive or share \??\C:\... or \??\UNC\..., the final
// path with \??\ in place of \\?\. Windows names the volume's device there
// (\Device\...), never reaches this for length, and gets nothing from it:
// empty for every other form.
std::wstring final_path_from_nt_name(NativeHandleValue handle) {
  constexpr std::wstring_view kNtDosPrefix = L"\\??\\";
  // The longest name a UNICODE_STRING holds, and the structure around it.
  std::vector<std::byte> buffer(sizeof(OBJECT_NAME_INFORMATION) + 0x10000);
  ULONG returned = 0;
  if (!nt_success(::NtQueryObject(handle, ObjectNameInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &returned))) {
    return {};
  }
  const auto* information = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
  const std::wstring_view name(information->Name.Buffer,
                               information->Name.Length / sizeof(wchar_t));
  if (!name.starts_with(kNtDosPrefix)) {
    return {};
  }
  return L"\\\\?\\" + std::wstring(name.substr(kNtDosPrefix.size()));
}

}  // namespace

std::wstring final_path(NativeHandleValue handle) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) {
      const DWORD error = ::GetLastError();
      std::wstring named = error == ERROR_MORE_DATA ? final_path_from_nt_name(handle) : L"";
      // The caller reports the call's own error when nothing answers.
      ::SetLastError(error);
      return named;
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    // Too small: length is the size needed, its terminating NUL included.
    path.resize(length);
  }
}

bool opened_in_place(NativeHandleValue file, NativeHandleValue folder, std::wstring_view name) {
  const auto equal_ignoring_case = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring folder_path = final_path(folder);
  const std::wstring file_path = final_path(file);
  if (folder_path.empty()) {
    return false;
  }
  // A drive's root is named with its separator (\\?\C:\), every other folder without.
  if (folder_path.back() != L'\\') {
    folder_path.push_back(L'\\');
  }
  const std::wstring_view file_view = file_path;
  return file_view.size() == folder_path.size() + name.size() &&
         equal_ignoring_case(file_view.substr(0, folder_path.size()), folder_path) &&
         equal_ignoring_case(file_view.substr(folder_path.size()), name);
}

bool is_missing_status(long status) noexcept {
  // A name whose deletion waits for its last handle to close is as good as
  // gone: nothing can open it again.
  return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound ||
         status == kStatusDeletePending;
}

bool is_collision_status(long status) noexcept {
  return status == kStatusObjectNameCollision;
}

EntryInfo info_of(NativeHandleValue handle, std::string_view what) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    throw_last_error("cannot inspect " + std::string(what));
  }
  EntryInfo info;
  // Wine shows a Unix FIFO or socket with a plain file's attributes; only
  // its type says it is a pipe, which a read could wait on for ever.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = EntryKind::Symlink;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
             ::GetFileType(handle) != FILE_TYPE_DISK) {
    info.kind = EntryKind::Other;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = EntryKind::Folder;
  } else {
    info.kind = EntryKind::File;
  }
  info.size =
      standard.EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) : 0;
  // The 128-bit id of ReFS where the system has it; the 64-bit index and
  // the volume serial, which NTFS's ids fit in, where it does not (wine).
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    info.identity = {.volume = id.VolumeSerialNumber, .file_low = low, .file_high = high};
  } else {
    BY_HANDLE_FILE_INFORMATION classic{};
    if (!::GetFileInformationByHandle(handle, &classic)) {
      throw_last_error("cannot inspect " + std::string(what));
    }
    info.identity = {
        .volume = classic.dwVolumeSerialNumber,
        .file_low = (std::uint64_t{classic.nFileIndexHigh} << 32) | classic.nFileIndexLow,
        .file_high = 0};
  }
  return info;
}

EntryInfo info_of(const RelativeOpen& opened, std::string_view what) {
  EntryInfo info = info_of(opened.handle.get(), what);
  if (!opened.in_place) {
    info.kind = EntryKind::Symlink;
  }
  return info;
}

long delete_by_handle(NativeHandleValue handle) noexcept {
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
  const long status = set_information(handle, &flags, sizeof flags, kFileDispositionInformationEx);
  if (!refused_as_unknown(status)) {
    return status;
  }
  BOOLEAN delete_file = TRUE;
  return set_information(handle, &delete_file, sizeof delete_file, kFileDispositionInformation);
}

long rename_by_handle(NativeHandleValue handle, NativeHandleValue folder,
                      std::string_view to) noexcept {
  try {
    const std::wstring wide = wide_from_utf8(to);
    // Never shorter than the structure itself, which a one-letter name would
    // make it: the system refuses a shorter one as an invalid parameter.
    const std::size_t size =
        std::max(offsetof(RenameInformation, name) + (wide.size() * sizeof(wchar_t)),
                 sizeof(RenameInformation));
    std::vector<std::byte> buffer(size);
    auto* information = reinterpret_cast<RenameInformation*>(buffer.data());
    information->root_directory = folder;
    information->name_length = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
    std::memcpy(information->name, wide.data(), information->name_length);

    information->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    const long posix_status = set_information(handle, information, size, kFileRenameInformationEx);
    if (!refused_as_unknown(posix_status)) {
      return posix_status;
    }
    information->flags = 0;
    information->replace_if_exists = TRUE;
    // Without POSIX semantics (wine, FAT, network shares, Windows before 10)
    // a file cannot be replaced while anything has it open, even a reader
    // that shares deletion. kez's own readers, in other runs, hold a file for
    // a moment only: a refusal is tried again, for a quarter second at most,
    // before it counts.
    long status = set_information(handle, information, size, kFileRenameInformation);
    for (DWORD wait_ms = 1;
         wait_ms <= 128 && (status == kStatusAccessDenied || status == kStatusSharingViolation);
         wait_ms *= 2) {
      ::Sleep(wait_ms);
      status = set_information(handle, information, size, kFileRenameInformation);
    }
    return status;
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
}

}  // namespace kez::win32
