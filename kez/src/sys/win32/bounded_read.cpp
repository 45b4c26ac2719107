#include "sys/bounded_read.hpp"

#include <windows.h>

#include <memory>
#include <string>

#include "sys/read_refusals.hpp"
#include "sys/win32/long_path.hpp"
#include "sys/win32/nt_file.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez {
namespace {

// What is read at a time: a few pages, as on POSIX.
constexpr DWORD kPieceSize = 16 * 1024;

constexpr unsigned long kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// NtCreateFile's answer when a name opened as a file is a folder.
constexpr long kStatusFileIsADirectory = static_cast<long>(0xC00000BA);

// Hands the open file to consume piece by piece, when it is a file on disk
// (not a pipe, console or device, which could make a read wait) of at most
// max_bytes. The file may grow after its size was looked at, so the limit
// holds while reading too.
std::expected<void, FileReadError> read_open_file(
    HANDLE file, const std::string& name, std::size_t max_bytes,
    const std::function<void(std::string_view)>& consume) {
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
  if (info.size > max_bytes) {
    return read_refusal::too_large(name, max_bytes);
  }
  // Left uninitialised: each read fills what is passed on.
  const auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  std::size_t total = 0;
  while (true) {
    DWORD count = 0;
    if (!::ReadFile(file, piece.get(), kPieceSize, &count, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) {
        return {};
      }
      return read_refusal::unreadable(name, win32::windows_error_message(error));
    }
    if (count == 0) {
      return {};
    }
    total += count;
    if (total > max_bytes) {
      return read_refusal::too_large(name, max_bytes);
    }
    consume(std::string_view(piece.get(), count));
  }
}

std::expected<std::string, FileReadError> read_whole(HANDLE file, const std::string& name,
                                                     std::size_t max_bytes) {
  std::string text;
  const auto read = read_open_file(file, name, max_bytes,
                                   [&text](std::string_view piece) { text.append(piece); });
  if (!read) {
    return std::unexpected(read.error());
  }
  return text;
}

// Opens path, following what it names, as POSIX's open() would.
std::expected<NativeHandle, FileReadError> open_path(const std::filesystem::path& path) {
  // Backup semantics let a folder open too, so that it is refused as not a
  // regular file, as on POSIX, rather than as access denied.
  NativeHandle file(::CreateFileW(win32::extended_length_path(path).c_str(), GENERIC_READ,
                                  kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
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

}  // namespace

std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  const auto file = open_path(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  return read_whole(file->get(), path.string(), max_bytes);
}

std::expected<void, FileReadError> read_file_in_pieces(
    const std::filesystem::path& path, std::size_t max_bytes,
    const std::function<void(std::string_view)>& consume) {
  const auto file = open_path(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  return read_open_file(file->get(), path.string(), max_bytes, consume);
}

std::expected<std::string, FileReadError> read_file_bounded(const DirFd& dir, std::string_view name,
                                                            std::size_t max_bytes) {
  const std::string path = dir.path_of(name).string();
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return read_refusal::unreadable(path, "not a name inside " + dir.path().string());
  }
  const win32::RelativeOpen opened =
      win32::open_relative(dir.get(), name, GENERIC_READ, win32::OpenKind::File);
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
  return read_whole(opened.handle.get(), path, max_bytes);
}

}  // namespace kez
