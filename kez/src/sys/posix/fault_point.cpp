// The POSIX primitives of the fault simulation (sys/fault_point.cpp holds
// the rest): a file is its device and inode, the simulation keeps a
// descriptor of its own on a written file, and a crash truncates those files
// and ends with _exit.

#ifdef KEZ_FAULT_SIMULATION

#include "sys/fault_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fault_point_backend.hpp"

namespace kez::fault_point_backend {

std::optional<FileIdentity> identity_of(NativeHandleValue file) noexcept {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    return std::nullopt;
  }
  return FileIdentity{.volume = static_cast<std::uint64_t>(info.st_dev),
                      .index = static_cast<std::uint64_t>(info.st_ino)};
}

NativeHandleValue keep_open(NativeHandleValue file) noexcept {
  return ::fcntl(file, F_DUPFD_CLOEXEC, 0);
}

void crash(std::span<const NativeHandleValue> kept) noexcept {
  for (const NativeHandleValue file : kept) {
    static_cast<void>(::ftruncate(file, 0));
  }
  ::_exit(kSimulatedCrashExitCode);
}

void append_to_log(const std::string& path, std::string_view line) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  static_cast<void>(::write(fd, line.data(), line.size()));
  ::close(fd);
}

}  // namespace kez::fault_point_backend

#endif
