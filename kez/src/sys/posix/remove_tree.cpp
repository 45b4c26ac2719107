#include "sys/remove_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "sys/errno_error.hpp"

namespace kez {
namespace {

// A perch holds files and at most a folder or two; anything deeper was not
// made by kez or a listener and is refused rather than walked.
constexpr int kMaxDepth = 8;

void remove_contents(const DirFd& dir, int depth) {
  if (depth > kMaxDepth) {
    throw_errno(ELOOP, dir.path().string() + " is nested deeper than kez removes");
  }
  for (const std::string& name : dir.names()) {
    const std::optional<EntryInfo> info = dir.entry(name);
    if (!info) {
      continue;
    }
    if (info->kind == EntryKind::Folder) {
      if (const std::optional<DirFd> child = dir.open_dir(name)) {
        remove_contents(*child, depth + 1);
      }
      if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw_errno("cannot remove " + dir.path_of(name).string());
      }
    } else {
      dir.unlink(name);
    }
  }
}

}  // namespace

bool remove_tree(const DirFd& parent, std::string_view name) {
  const std::optional<DirFd> dir = parent.open_dir(name);
  if (!dir) {
    return false;
  }
  remove_contents(*dir, 0);
  const std::string text(name);
  if (::unlinkat(parent.get(), text.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw_errno("cannot remove " + parent.path_of(name).string());
  }
  return true;
}

}  // namespace kez
