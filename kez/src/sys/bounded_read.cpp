#include "sys/bounded_read.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "sys/bounded_read_backend.hpp"
#include "sys/read_refusals.hpp"

// The bounded reads' rules, the same on every system: what is refused, how
// the limit holds while a file grows under the reader, and how memory is
// spent. The backends (sys/posix/bounded_read.cpp, sys/win32/bounded_read.cpp)
// only open, describe and read.

namespace kez {
namespace {

using namespace bounded_read_backend;

// The least a text grows by once the file turns out longer than its size said.
constexpr std::size_t kMinGrowth = std::size_t{4} * 1024;

// What read_file_in_pieces reads at a time: a few pages, since in a virtual
// machine each page a process touches for the first time is an expensive
// fault, and a read costs far less.
constexpr std::size_t kPieceSize = std::size_t{16} * 1024;

// Lets fill write up to room bytes straight after text's end and keeps what
// it reports writing. Text is read in place, with no staging buffer to clear
// and copy out of: clearing one of 64 KiB faulted in 16 pages to read a
// sentinel of a few dozen bytes.
template <typename Fill>
auto append_in_place(std::string& text, std::size_t room, Fill fill) {
  const std::size_t length = text.size();
  decltype(fill(nullptr, 0)) written;
  text.resize_and_overwrite(length + room, [&](char* data, std::size_t) {
    written = fill(data + length, room);
    return length + written.value_or(0);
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
std::expected<std::size_t, FileReadError> size_within(NativeHandleValue file,
                                                      const std::string& name,
                                                      std::size_t max_bytes) {
  const auto regular = describe_regular(file, name);
  if (!regular) {
    return std::unexpected(regular.error());
  }
  if (regular->size > max_bytes) {
    return read_refusal::too_large(name, max_bytes);
  }
  return static_cast<std::size_t>(regular->size);
}

std::expected<std::string, FileReadError> read_whole(NativeHandleValue file,
                                                     const std::string& name,
                                                     std::size_t max_bytes) {
  const auto size = size_within(file, name, max_bytes);
  if (!size) {
    return std::unexpected(size.error());
  }
  // Sized from the file's size, plus one byte so that the end shows in the
  // same read. The file may grow after that, so the limit holds while
  // reading too.
  std::string text;
  std::size_t room = *size + 1;
  while (true) {
    const auto count = append_in_place(
        text, room, [file](char* data, std::size_t n) { return read_some(file, data, n); });
    if (!count) {
      return read_refusal::unreadable(name, count.error());
    }
    if (text.size() > max_bytes) {
      return read_refusal::too_large(name, max_bytes);
    }
    if (*count == 0) {
      return text;
    }
    room = next_room(text, max_bytes);
  }
}

}  // namespace

std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  const auto file = open_for_reading(path, Follow::Yes);
  if (!file) {
    return std::unexpected(file.error());
  }
  return read_whole(file->get(), path.string(), max_bytes);
}

std::expected<std::string, FileReadError> read_file_bounded(const DirFd& dir, std::string_view name,
                                                            std::size_t max_bytes) {
  const auto file = open_for_reading(dir, name);
  if (!file) {
    return std::unexpected(file.error());
  }
  return read_whole(file->get(), dir.path_of(name).string(), max_bytes);
}

std::expected<void, FileReadError> read_file_in_pieces(
    const std::filesystem::path& path, std::size_t max_bytes,
    const std::function<void(std::string_view)>& consume) {
  const std::string name = path.string();
  const auto file = open_for_reading(path, Follow::Yes);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (const auto size = size_within(file->get(), name, max_bytes); !size) {
    return std::unexpected(size.error());
  }
  // Left uninitialised: each read fills what is passed on, and pages never
  // written are never faulted in.
  const auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  std::size_t total = 0;
  while (true) {
    const auto count = read_some(file->get(), piece.get(), kPieceSize);
    if (!count) {
      return read_refusal::unreadable(name, count.error());
    }
    if (*count == 0) {
      return {};
    }
    // The file may grow after its size was read, so the limit holds while reading too.
    total += *count;
    if (total > max_bytes) {
      return read_refusal::too_large(name, max_bytes);
    }
    consume(std::string_view(piece.get(), *count));
  }
}

}  // namespace kez
