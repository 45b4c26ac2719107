#include "sys/file_head.hpp"

#include <windows.h>

#include "sys/native_handle.hpp"
#include "sys/read_refusals.hpp"
#include "sys/win32/long_path.hpp"
#include "sys/win32/nt_file.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez {
namespace {

constexpr unsigned long kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::expected<FileHead, FileReadError> read_file_head(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const std::string name = path.string();
  // The reparse point itself is opened, never what it leads to, so that a
  // symlink is refused as on POSIX; backup semantics let a folder open, to be
  // refused as not a regular file.
  const NativeHandle file(::CreateFileW(
      win32::extended_length_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_DIRECTORY) {
      return read_refusal::missing(name);
    }
    return read_refusal::unreadable(name, win32::windows_error_message(error));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return read_refusal::not_regular(name);
  }
  EntryInfo info;
  try {
    info = win32::info_of(file.get(), name);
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
  FileHead head{.bytes = std::string(max_bytes, '\0'), .executable = std::nullopt};
  std::size_t got = 0;
  while (got < max_bytes) {
    DWORD count = 0;
    if (!::ReadFile(file.get(), head.bytes.data() + got, static_cast<DWORD>(max_bytes - got),
                    &count, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) {
        break;
      }
      return read_refusal::unreadable(name, win32::windows_error_message(error));
    }
    if (count == 0) {
      break;
    }
    got += count;
  }
  head.bytes.resize(got);
  return head;
}

}  // namespace kez
