#include "sys/spool_vfs.hpp"

// What every backend's spool layer does alike: the database's URI and
// leaving SQLite's list of layers.

namespace kez {

std::string SpoolVfs::database_uri(std::string_view parameters) const {
  std::string uri = "file:";
  for (const char c : database_path_) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  return uri + "?" + std::string(parameters);
}

SpoolVfs::~SpoolVfs() {
  sqlite3_vfs_unregister(&vfs_);
}

}  // namespace kez
