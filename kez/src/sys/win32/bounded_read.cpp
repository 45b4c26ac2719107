#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "sys/bounded_read_backend.hpp"
#include "sys/fault_point.hpp"
#include "sys/read_refusals.hpp"
#include "sys/win32/fault_point.hpp"
#include "sys/win32/long_path.hpp"
#include "sys/win32/nt_file.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez::bounded_read_backend {
namespace {

constexpr unsigned long kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// NtCreateFile's answer when a name opened as a file is a folder.
constexpr long kStatusFileIsADirectory = static_cast<long>(0xC00000BA);

}  // namespace

std::expected<NativeHandle, FileReadError> open_for_reading(const std::filesystem::path& path,
                                                            Follow follow) {
  // Backup semantics let a folder open too, so that it is refused as not a
  // regular file, as on POSIX, rather than as access denied. Not following
  // opens the reparse point itself, to be refused as a symlink.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow == Follow::No ? FILE_FLAG_OPEN_REPARSE_POINT : DWORD{0});
  NativeHandle file(win32::through_fault_point(
      FaultSite::Open,
      [&] {
        return ::CreateFileW(win32::extended_length_path(path).c_str(), GENERIC_READ, kShareAll,
                             nullptr, OPEN_EXISTING, flags, nullptr);
      },
      INVALID_HANDLE_VALUE));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_DIRECTORY) {
      return read_refusal::missing(path.string());
    }
    return read_refusal::unreadable(path.string(), win32::windows_error_message(error));
  }
  return file;
}

std::expected<NativeHandle, FileReadError> open_for_reading(const DirFd& dir,
                                                            std::string_view name) {
  const std::string path = dir.path_of(name).string();
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return read_refusal::unreadable(path, "not a name inside " + dir.path().string());
  }
  win32::RelativeOpen opened =
      win32::open_relative(FaultSite::Open, dir.get(), name, GENERIC_READ, win32::OpenKind::File);
  if (win32::is_missing_status(opened.status)) {
    return read_refusal::missing(path);
  }
  if (opened.status == kStatusFileIsADirectory) {
    // A junction is a folder to the open; it is refused as a symlink.
    const std::optional<EntryInfo> info = dir.entry(name);
    return info && info->kind == EntryKind::Symlink ? read_refusal::symlink(path)
                                                    : read_refusal::not_regular(path);
  }
  if (!opened.handle) {
    return read_refusal::unreadable(
        path, win32::windows_error_message(win32::error_from_status(opened.status)));
  }
  if (!opened.in_place) {
    return read_refusal::symlink(path);
  }
  return std::move(opened.handle);
}

std::expected<RegularFile, FileReadError> describe_regular(NativeHandleValue file,
                                                           const std::string& name) {
  // A pipe, console or device could make a read wait.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return read_refusal::not_regular(name);
  }
  EntryInfo info;
  try {
    info = win32::info_of(file, name);
  } catch (const std::system_error& e) {
    return read_refusal::unreadable(name, e.code().message());
  }
  if (info.kind == EntryKind::Symlink) {
    return read_refusal::symlink(name);
  }
  if (info.kind != EntryKind::File) {
    return read_refusal::not_regular(name);
  }
  // Windows runs a program by its name; no permission bit says whether it may.
  return RegularFile{.size = info.size, .executable = std::nullopt};
}

std::expected<std::size_t, std::string> read_some(NativeHandleValue file, char* buffer,
                                                  std::size_t room) {
  DWORD count = 0;
  const auto asked = static_cast<DWORD>(std::min<std::size_t>(room, MAXDWORD));
  if (!win32::through_fault_point(
          FaultSite::Read, [&] { return ::ReadFile(file, buffer, asked, &count, nullptr); })) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      return 0;
    }
    return std::unexpected(win32::windows_error_message(error));
  }
  return count;
}

}  // namespace kez::bounded_read_backend
