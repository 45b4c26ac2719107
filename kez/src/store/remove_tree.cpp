#include "store/remove_tree.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "sys/errno_error.hpp"

namespace kez {
namespace {

// A perch holds files and at most a folder or two; anything deeper was not
// made by kez or a listener and is refused rather than walked.
constexpr int kMaxDepth = 8;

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
    // A symlink, and on Windows a junction, is no Folder here: unlink
    // removes the link and never what it leads to.
    if (info->kind == EntryKind::Folder) {
      // The child's handle is closed before its folder goes: where deletion
      // waits for the last handle (wine, older Windows), it would hold it.
      if (const std::optional<DirFd> child = dir.open_dir(name)) {
        remove_contents(*child, depth + 1);
      }
      dir.remove_dir(name);
    } else {
      dir.unlink(name);
    }
  }
}

}  // namespace

bool remove_tree(const DirFd& parent, std::string_view name) {
  {
    // Closed before the folder goes, as each child's is above.
    const std::optional<DirFd> dir = parent.open_dir(name);
    if (!dir) {
      return false;
    }
    remove_contents(*dir, 0);
  }
  return parent.remove_dir(name);
}

}  // namespace kez
