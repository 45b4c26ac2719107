#include "sys/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sys/fault_point.hpp"
#include "sys/read_refusals.hpp"
#include "sys/unique_fd.hpp"

namespace kez {
namespace {

// The least a text grows by once the file turns out longer than fstat said.
constexpr std::size_t kMinGrowth = std::size_t{4} * 1024;

// What read_file_in_pieces reads at a time: a few pages, since in a virtual
// machine each page a process touches for the first time is an expensive
// fault, and a read costs far less.
constexpr std::size_t kPieceSize = std::size_t{16} * 1024;

// Lets fill write up to room bytes straight after text's end and keeps what
// it reports writing (a negative count keeps nothing). Text is read in place,
// with no staging buffer to clear and copy out of: clearing one of 64 KiB
// faulted in 16 pages to read a sentinel of a few dozen bytes.
template <typename Fill>
std::ptrdiff_t append_in_place(std::string& text, std::size_t room, Fill fill) {
  const std::size_t length = text.size();
  std::ptrdiff_t written = 0;
  text.resize_and_overwrite(length + room, [&](char* data, std::size_t) {
    written = fill(data + length, room);
    return length + (written > 0 ? static_cast<std::size_t>(written) : 0);
  });
  return written;
}

// How much the next read may take: the room text already has, or else as
// much again as it holds (so a long input costs a logarithmic number of
// regrowths); never more than one byte past the limit, which is how a
// too-large input shows itself.
std::size_t next_room(const std::string& text, std::size_t max_bytes) {
  const std::size_t spare = text.capacity() - text.size();
  const std::size_t wanted = spare > 0 ? spare : std::max(text.size(), kMinGrowth);
  return std::min(wanted, max_bytes + 1 - text.size());
}

// The size of the open file, when it is a regular file of at most max_bytes.
std::expected<std::size_t, FileReadError> regular_file_size(int fd, const std::string& name,
                                                            std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return read_refusal::unreadable(name, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return read_refusal::not_regular(name);
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    return read_refusal::too_large(name, max_bytes);
  }
  return static_cast<std::size_t>(info.st_size);
}

std::expected<std::string, FileReadError> read_open_file(int fd, const std::string& name,
                                                         std::size_t max_bytes) {
  const auto size = regular_file_size(fd, name, max_bytes);
  if (!size) {
    return std::unexpected(size.error());
  }
  // Sized from fstat, plus one byte so that the end shows in the same read.
  // The file may grow after fstat, so the limit is enforced while reading too.
  std::string text;
  std::size_t room = *size + 1;
  while (true) {
    int error = 0;
    const std::ptrdiff_t count =
        append_in_place(text, room, [fd, &error](char* data, std::size_t n) {
          const ssize_t got =
              through_fault_point(FaultSite::Read, [&] { return ::read(fd, data, n); });
          error = errno;
          return got;
        });
    if (count < 0) {
      if (error == EINTR) {
        continue;
      }
      return read_refusal::unreadable(name, std::strerror(error));
    }
    if (text.size() > max_bytes) {
      return read_refusal::too_large(name, max_bytes);
    }
    if (count == 0) {
      return text;
    }
    room = next_room(text, max_bytes);
  }
}

std::unexpected<FileReadError> open_failure(const std::string& name) {
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) {
    return read_refusal::missing(name);
  }
  return error == ELOOP ? read_refusal::symlink(name)
                        : read_refusal::unreadable(name, std::strerror(error));
}

}  // namespace

std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the caller; it
  // has no effect on the regular files we actually accept.
  const UniqueFd fd(through_fault_point(
      FaultSite::Open, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) {
    return open_failure(path.string());
  }
  return read_open_file(fd.get(), path.string(), max_bytes);
}

std::expected<std::string, FileReadError> read_file_bounded(const DirFd& dir, std::string_view name,
                                                            std::size_t max_bytes) {
  const std::string text(name);
  const UniqueFd fd(through_fault_point(FaultSite::Open, [&] {
    return ::openat(dir.get(), text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  }));
  if (!fd) {
    return open_failure(dir.path_of(name).string());
  }
  return read_open_file(fd.get(), dir.path_of(name).string(), max_bytes);
}

std::expected<void, FileReadError> read_file_in_pieces(
    const std::filesystem::path& path, std::size_t max_bytes,
    const std::function<void(std::string_view)>& consume) {
  const std::string name = path.string();
  const UniqueFd fd(through_fault_point(
      FaultSite::Open, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) {
    return open_failure(name);
  }
  if (const auto size = regular_file_size(fd.get(), name, max_bytes); !size) {
    return std::unexpected(size.error());
  }
  // Left uninitialised: each read fills what is passed on, and pages never
  // written are never faulted in.
  const auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  std::size_t total = 0;
  while (true) {
    const ssize_t count = through_fault_point(
        FaultSite::Read, [&] { return ::read(fd.get(), piece.get(), kPieceSize); });
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return read_refusal::unreadable(name, std::strerror(errno));
    }
    if (count == 0) {
      return {};
    }
    // The file may grow after fstat, so the limit is enforced while reading too.
    total += static_cast<std::size_t>(count);
    if (total > max_bytes) {
      return read_refusal::too_large(name, max_bytes);
    }
    consume(std::string_view(piece.get(), static_cast<std::size_t>(count)));
  }
}

}  // namespace kez
