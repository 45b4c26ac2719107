#include "sys/remove_tree.hpp"

#include <windows.h>

#include <optional>
#include <string>

#include "sys/errno_error.hpp"
#include "sys/win32/nt_file.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez {
namespace {

// A perch holds files and at most a folder or two; anything deeper was not
// made by kez or a listener and is refused rather than walked.
constexpr int kMaxDepth = 8;

// NtSetInformationFile's answer for a folder that still has entries.
constexpr long kStatusDirectoryNotEmpty = static_cast<long>(0xC0000101);

// Removes the empty folder name in parent; false when it was already gone.
bool remove_folder(const DirFd& parent, std::string_view name) {
  const win32::RelativeOpen opened =
      win32::open_relative(parent.get(), name, DELETE, win32::OpenKind::Folder);
  if (win32::is_missing_status(opened.status)) {
    return false;
  }
  if (!opened.handle) {
    win32::throw_status(opened.status, "cannot remove " + parent.path_of(name).string());
  }
  if (!opened.in_place) {
    throw_error(std::errc::too_many_symbolic_link_levels,
                "cannot remove " + parent.path_of(name).string() +
                    ": it is a link this system follows, and kez removes nothing through one");
  }
  const long status = win32::delete_by_handle(opened.handle.get());
  if (status == kStatusDirectoryNotEmpty) {
    throw_error(std::errc::directory_not_empty,
                "cannot remove " + parent.path_of(name).string() + ": something was added to it");
  }
  if (!win32::nt_success(status)) {
    win32::throw_status(status, "cannot remove " + parent.path_of(name).string());
  }
  return true;
}

void remove_contents(const DirFd& dir, int depth) {
  if (depth > kMaxDepth) {
    throw_error(std::errc::too_many_symbolic_link_levels,
                dir.path().string() + " is nested deeper than kez removes");
  }
  for (const std::string& name : dir.names()) {
    const std::optional<EntryInfo> info = dir.entry(name);
    if (!info) {
      continue;
    }
    // A junction or a symlink to a folder is a Symlink here: unlink removes
    // the link and never what it leads to.
    if (info->kind == EntryKind::Folder) {
      if (const std::optional<DirFd> child = dir.open_dir(name)) {
        remove_contents(*child, depth + 1);
      }
      remove_folder(dir, name);
    } else {
      dir.unlink(name);
    }
  }
}

}  // namespace

bool remove_tree(const DirFd& parent, std::string_view name) {
  {
    // Closed before the folder goes: where deletion waits for the last
    // handle (wine, older Windows), this one would otherwise hold it.
    const std::optional<DirFd> dir = parent.open_dir(name);
    if (!dir) {
      return false;
    }
    remove_contents(*dir, 0);
  }
  return remove_folder(parent, name);
}

}  // namespace kez
