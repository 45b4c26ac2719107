#include "sys/dir_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "sys/errno_error.hpp"
#include "sys/fault_point.hpp"
#include "sys/posix/flush.hpp"
#include "sys/posix/handle_path.hpp"
#include "sys/posix/stat_info.hpp"
#include "sys/unique_fd.hpp"

namespace kez {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Every folder kez makes: its owner may do everything, others may look.
constexpr mode_t kFolderMode = kSharedFolderMode.bits;

// Opens a folder only to work through it (create in it, change it): on
// Linux O_PATH asks for no permission on the folder at all, as mkdir needs
// none but the right to search it; elsewhere reading it must do.
#ifdef O_PATH
constexpr int kWorkThroughFlag = O_PATH;
#else
constexpr int kWorkThroughFlag = O_RDONLY;
#endif

// A name with a slash would walk more than one step without the checks that
// each step gets; "." and ".." would leave the step where it is or above it.
void require_single_name(const DirFd& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw_errno(EINVAL,
                "not a name inside " + dir.path().string() + ": \"" + std::string(name) + "\"");
  }
}

// O_NOFOLLOW on the last step fails with ELOOP on a symlink and O_DIRECTORY
// with ENOTDIR on anything else; both deserve a plainer message.
[[noreturn]] void throw_open_error(const std::filesystem::path& path, const char* expected) {
  const int error = errno;
  if (error == ELOOP) {
    throw_errno(error, path.string() + " is a symlink; kez does not follow it");
  }
  if (error == ENOTDIR) {
    throw_errno(error, path.string() + " is not " + expected);
  }
  throw_errno(error, "cannot open " + path.string());
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string_view type_name(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  if (S_ISLNK(mode)) {
    return "a symlink";
  }
  return "not a regular file";
}

int open_flags(OpenIntent intent) {
  switch (intent) {
    case OpenIntent::Read:
      return O_RDONLY;
    case OpenIntent::ReadOrCreate:
      return O_RDONLY | O_CREAT;
    case OpenIntent::WriteOrCreate:
      return O_WRONLY | O_CREAT;
    case OpenIntent::CreateExclusive:
      return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

struct stat status_of(const DirFd& dir) {
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    throw_errno("cannot inspect " + dir.path().string());
  }
  return info;
}

// The directory's status when kez runs as root and the directory belongs to someone else.
std::optional<struct stat> foreign_owner(const DirFd& dir) {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  const struct stat info = status_of(dir);
  return info.st_uid != 0 ? std::optional<struct stat>(info) : std::nullopt;
}

// Gives a file just created as name its mode and, see foreign_owner, its owner; removes it and
// throws when that fails.
void settle_new_file(const DirFd& dir, int fd, std::string_view name, mode_t mode) {
  // The umask must not leave the owner without access: one run under umask
  // 0777 would otherwise lock every later run out of the file.
  if (through_fault_point(FaultSite::SetMode, [&] { return ::fchmod(fd, mode); }) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), std::string(name).c_str(), 0);
    throw_errno(error, "cannot set permissions on " + dir.path_of(name).string());
  }
  if (const std::optional<struct stat> owner = foreign_owner(dir)) {
    if (::fchown(fd, owner->st_uid, owner->st_gid) != 0) {
      const int error = errno;
      ::unlinkat(dir.get(), std::string(name).c_str(), 0);
      throw_errno(error, "cannot hand " + dir.path_of(name).string() + " to the owner of " +
                             dir.path().string());
    }
  }
}

// Gives the folder just created as name in dir its mode and, see
// foreign_owner, its owner; removes it and throws when that fails. Only the
// folder this run made is changed: one swapped in since is left as it is,
// and then refused or used as any existing folder would be.
void settle_new_folder(const DirFd& dir, std::string_view name) {
  const std::string text(name);
  struct stat info {};
#ifdef O_PATH
  // Through an O_PATH descriptor, which needs no permission on the folder and
  // never follows a symlink, the change reaches the folder checked.
  const UniqueFd fd(
      ::openat(dir.get(), text.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    return;
  }
  const std::string by_descriptor = posix::path_through_descriptor(fd.get());
  const auto change_mode = [&] { return ::chmod(by_descriptor.c_str(), kFolderMode) == 0; };
  const auto change_owner = [&](uid_t uid, gid_t gid) {
    return ::chown(by_descriptor.c_str(), uid, gid) == 0;
  };
#else
  // Without O_PATH (macOS) the change goes to the name itself without
  // following it: a symlink swapped in after the check gets its own mode
  // changed, never that of what it points to.
  if (::fstatat(dir.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return;
  }
  const auto change_mode = [&] {
    return ::fchmodat(dir.get(), text.c_str(), kFolderMode, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const auto change_owner = [&](uid_t uid, gid_t gid) {
    return ::fchownat(dir.get(), text.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
  };
#endif
  const std::optional<struct stat> owner = foreign_owner(dir);
  if (!change_mode() || (owner && !change_owner(owner->st_uid, owner->st_gid))) {
    const int error = errno;
    ::unlinkat(dir.get(), text.c_str(), AT_REMOVEDIR);
    throw_errno(error, "cannot set up " + dir.path_of(name).string() + " for the owner of " +
                           dir.path().string());
  }
}

}  // namespace

DirFd DirFd::open_path(const std::filesystem::path& path, bool create) {
  UniqueFd fd(through_fault_point(FaultSite::Open, [&] {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  }));
  if (fd) {
    return {std::move(fd), path};
  }
  if (!create || errno != ENOENT) {
    throw_open_error(path, "a directory");
  }
  return create_missing(path);
}

std::optional<DirFd> DirFd::open_to_create_in(const std::filesystem::path& path) {
  UniqueFd fd(through_fault_point(FaultSite::Open, [&] {
    return ::open(path.c_str(), kWorkThroughFlag | O_DIRECTORY | O_CLOEXEC);
  }));
  if (fd) {
    return DirFd(std::move(fd), path);
  }
  if (errno != ENOENT) {
    throw_open_error(path, "a directory");
  }
  return std::nullopt;
}

DirFd DirFd::duplicate() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    throw_errno("cannot duplicate the handle of " + path_.string());
  }
  return {std::move(fd), path_};
}

std::optional<DirFd> DirFd::open_dir(std::string_view name) const {
  require_single_name(*this, name);
  const std::string text(name);
  UniqueFd fd(through_fault_point(FaultSite::Open,
                                  [&] { return ::openat(fd_.get(), text.c_str(), kDirFlags); }));
  if (!fd) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    // O_DIRECTORY answers ENOTDIR before O_NOFOLLOW can answer ELOOP.
    const int error = errno;
    struct stat info {};
    if (error == ENOTDIR && ::fstatat(fd_.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      errno = ELOOP;
    } else {
      errno = error;
    }
    throw_open_error(path_of(name), "a directory");
  }
  return DirFd(std::move(fd), path_of(name));
}

DirFd DirFd::open_or_create_dir(std::string_view name) const {
  require_single_name(*this, name);
  const std::string text(name);
  if (through_fault_point(FaultSite::CreateDir,
                          [&] { return ::mkdirat(fd_.get(), text.c_str(), kFolderMode); }) == 0) {
    // Settled before it is opened: under umask 0777 the owner could not even
    // open it.
    settle_new_folder(*this, name);
  } else if (errno == EEXIST) {
    repair_folder_access(name);
  } else {
    throw_errno("cannot create " + path_of(name).string());
  }
  std::optional<DirFd> dir = open_dir(name);
  if (!dir) {
    throw_errno(ENOENT, path_of(name).string() + " vanished as it was created");
  }
  return std::move(*dir);
}

NativeHandle DirFd::open_file(std::string_view name, OpenIntent intent, FileMode mode) const {
  require_single_name(*this, name);
  const int flags = open_flags(intent);
  const std::string text(name);
  const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd;
  bool created = false;
  if ((flags & O_CREAT) != 0) {
    // Created exclusively, so that kez knows the file is its own to set up.
    fd.reset(through_fault_point(FaultSite::Open, [&] {
      return ::openat(fd_.get(), text.c_str(), flags | O_EXCL | common, mode);
    }));
    created = static_cast<bool>(fd);
    if (!fd && errno == EEXIST && (flags & O_EXCL) == 0) {
      fd.reset(through_fault_point(FaultSite::Open, [&] {
        return ::openat(fd_.get(), text.c_str(), (flags & ~O_CREAT) | common);
      }));
    }
  } else {
    fd.reset(through_fault_point(
        FaultSite::Open, [&] { return ::openat(fd_.get(), text.c_str(), flags | common); }));
  }
  if (!fd) {
    if (errno == ENXIO) {
      // What opening a FIFO for writing without a reader says, in place of blocking.
      throw_errno(EINVAL, path_of(name).string() + " is a FIFO");
    }
    throw_open_error(path_of(name), "a regular file");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw_errno("cannot inspect " + path_of(name).string());
  }
  if (!S_ISREG(info.st_mode)) {
    throw_errno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL,
                path_of(name).string() + " is " + std::string(type_name(info.st_mode)));
  }
  if (created) {
    settle_new_file(*this, fd.get(), name, mode.bits);
  }
  return fd;
}

bool DirFd::repair_access(std::string_view name, FileMode mode) const {
  require_single_name(*this, name);
  struct stat info {};
#ifdef O_PATH
  // O_PATH opens without any permission on the file, and without following
  // a symlink; the change then goes through the descriptor, never the name.
  const UniqueFd fd(
      ::openat(fd_.get(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
    return false;
  }
  const std::string by_descriptor = posix::path_through_descriptor(fd.get());
  const auto change_mode = [&](mode_t to) { return ::chmod(by_descriptor.c_str(), to) == 0; };
  const auto change_owner = [&](uid_t uid, gid_t gid) {
    return ::chown(by_descriptor.c_str(), uid, gid) == 0;
  };
#else
  // Without O_PATH (macOS) the change goes to the name itself without
  // following it: a symlink swapped in after the check gets its own mode
  // changed, never that of what it points to.
  const std::string text(name);
  if (::fstatat(fd_.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
    return false;
  }
  const auto change_mode = [&](mode_t to) {
    return ::fchmodat(fd_.get(), text.c_str(), to, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const auto change_owner = [&](uid_t uid, gid_t gid) {
    return ::fchownat(fd_.get(), text.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
  };
#endif
  bool changed = false;
  const uid_t me = ::geteuid();
  // No owner permission at all is what a umask of 0777 leaves; fewer than
  // all is more likely meant (a spool made read-only on purpose).
  if ((info.st_uid == me || me == 0) && (info.st_mode & S_IRWXU) == 0) {
    if (!change_mode((info.st_mode & 07777) | mode.bits)) {
      throw_errno("cannot repair the permissions of " + path_of(name).string());
    }
    changed = true;
  }
  if (const std::optional<struct stat> owner = foreign_owner(*this); owner && info.st_uid == 0) {
    if (!change_owner(owner->st_uid, owner->st_gid)) {
      throw_errno("cannot hand " + path_of(name).string() + " back to the owner of " +
                  path_.string());
    }
    changed = true;
  }
  return changed;
}

bool DirFd::readable_and_writable(std::string_view name) const {
  require_single_name(*this, name);
  return ::faccessat(fd_.get(), std::string(name).c_str(), R_OK | W_OK,
                     AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<EntryInfo> DirFd::entry(std::string_view name) const {
  require_single_name(*this, name);
  const std::string text(name);
  struct stat info {};
  if (::fstatat(fd_.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw_errno("cannot inspect " + path_of(name).string());
  }
  return posix::entry_info_of(info);
}

void DirFd::rename(std::string_view from, std::string_view to) const {
  require_single_name(*this, from);
  require_single_name(*this, to);
  const std::string from_text(from);
  const std::string to_text(to);
  if (through_fault_point(FaultSite::Rename, [&] {
        return ::renameat(fd_.get(), from_text.c_str(), fd_.get(), to_text.c_str());
      }) != 0) {
    throw_errno("cannot replace " + path_of(to).string());
  }
}

bool DirFd::unlink(std::string_view name) const {
  require_single_name(*this, name);
  const std::string text(name);
  if (through_fault_point(FaultSite::Unlink,
                          [&] { return ::unlinkat(fd_.get(), text.c_str(), 0); }) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw_errno("cannot remove " + path_of(name).string());
  }
  return true;
}

bool DirFd::remove_dir(std::string_view name) const {
  require_single_name(*this, name);
  const std::string text(name);
  if (through_fault_point(FaultSite::Unlink,
                          [&] { return ::unlinkat(fd_.get(), text.c_str(), AT_REMOVEDIR); }) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw_errno("cannot remove " + path_of(name).string());
  }
  return true;
}

std::vector<std::string> DirFd::names() const {
  // fdopendir takes the descriptor over, so it gets a copy of its own; the
  // copy shares the read position, hence the rewind.
  UniqueFd copy(
      through_fault_point(FaultSite::List, [&] { return ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0); }));
  if (!copy) {
    throw_errno("cannot list " + path_.string());
  }
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
  if (!dir) {
    throw_errno("cannot list " + path_.string());
  }
  static_cast<void>(copy.release());
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  return names;
}

void DirFd::sync() const noexcept {
  posix::flush_descriptor(fd_.get());
}

std::filesystem::path DirFd::real_path() const {
#ifdef __APPLE__
  // macOS has no /proc; the kernel names an open descriptor's file itself.
  return posix::path_through_descriptor(fd_.get());
#else
  const std::string link = posix::path_through_descriptor(fd_.get());
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(link, error);
  if (error) {
    throw std::system_error(error, "cannot tell where " + path_.string() + " is");
  }
  return target;
#endif
}

EntryInfo DirFd::info() const {
  return posix::entry_info_of(status_of(*this));
}

}  // namespace kez
