#include "sys/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/errno_error.hpp"
#include "sys/fault_point.hpp"
#include "sys/posix/flush.hpp"

namespace kez {

void write_all(const NativeHandle& file, std::string_view content,
               const std::filesystem::path& path) {
  while (!content.empty()) {
    fault_note_written(file.get());
    const ssize_t written = through_fault_point(
        FaultSite::Write, [&] { return ::write(file.get(), content.data(), content.size()); },
        static_cast<ssize_t>(content.size()));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("cannot write " + path.string());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

void set_file_mode(const NativeHandle& file, FileMode mode, const std::filesystem::path& path) {
  if (through_fault_point(FaultSite::SetMode, [&] { return ::fchmod(file.get(), mode.bits); }) !=
      0) {
    throw_errno("cannot set permissions on " + path.string());
  }
}

void flush_to_storage(const NativeHandle& file, const std::filesystem::path& path) {
  if (!posix::flush_descriptor(file.get())) {
    throw_errno("cannot flush " + path.string());
  }
}

void close_file(NativeHandle& file, const std::filesystem::path& path) {
  if (through_fault_point(FaultSite::Close, [&] { return file.close() ? 0 : -1; }) != 0) {
    throw_errno("cannot close " + path.string());
  }
}

namespace posix {

bool flush_descriptor(int fd) noexcept {
  if (through_fault_point(FaultSite::Flush, [] { return 0; }) != 0) {
    return false;
  }
  fault_note_flushed(fd);
#ifdef F_FULLFSYNC
  // On macOS fsync only hands the data to the drive, which may keep it in its
  // own cache past a power cut; F_FULLFSYNC also empties that cache. kez
  // promises that a replaced file is the old one or the new one whole, never
  // lost, so it asks for the full flush. Some file systems (network, FAT)
  // refuse it; plain fsync is then the most that can be had.
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return true;
  }
#endif
  return ::fsync(fd) == 0;
}

}  // namespace posix
}  // namespace kez
