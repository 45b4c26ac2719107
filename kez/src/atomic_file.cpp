#include "atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "unique_fd.hpp"

namespace kez {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Removes the temporary file unless the rename has consumed it, so a failed
// write never leaves debris next to the target.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

void write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("cannot write " + path);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes the rename itself durable; a failure here is not worth failing the
// write over, since the new content is already in place.
void sync_directory(const std::filesystem::path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) {
    ::fsync(dir_fd.get());
  }
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(dir);

  // The temp file shares the target's directory so rename() stays on one
  // filesystem and is therefore atomic.
  const std::string pattern =
      (dir / fmt::format(".{}.XXXXXX", target.filename().string())).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    throw_errno("cannot create a temporary file in " + dir.string());
  }
  const std::string temp_path(name.data());
  TempFileGuard guard(temp_path);

  // mkostemp creates 0600; the recorded state is not secret, so use the
  // usual permissions of a user file.
  if (::fchmod(fd.get(), 0644) != 0) {
    throw_errno("cannot set permissions on " + temp_path);
  }
  write_all(fd.get(), content, temp_path);
  if (::fsync(fd.get()) != 0) {
    throw_errno("cannot flush " + temp_path);
  }
  if (!fd.close()) {
    throw_errno("cannot close " + temp_path);
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    throw_errno("cannot replace " + target.string());
  }
  guard.release();
  sync_directory(dir);
}

}  // namespace kez
