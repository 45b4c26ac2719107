#pragma once

#include <string>

namespace kez::posix {

/// A path that leads to the folder or file the descriptor fd holds, for the calls that only take
/// a path (chmod of a file kez may not open, SQLite's own file layer). On Linux it is
/// "/proc/self/fd/<fd>", which the kernel resolves through the descriptor itself, so a rename or
/// a symlink along the folder's path changes nothing, and which is short whatever the folder's
/// path. macOS has no /proc: there it is the path the kernel last knew the descriptor by
/// (F_GETPATH), which is only as good as that path stays, so whoever uses it must check that
/// what it opened is the file the descriptor holds. Throws std::system_error when neither works.
std::string path_through_descriptor(int fd);

/// True when path_through_descriptor gives a path resolved through the descriptor itself, which
/// no change along the folder's path can redirect.
constexpr bool kPathThroughDescriptorIsPinned =
#ifdef __linux__
    true;
#else
    false;
#endif

}  // namespace kez::posix
