/*
 * Reads the start of a file by opening it without following a final symlink, checking on the open
 * handle that it is regular, then filling a buffer until it is full or the file ends.
 */
#include "sys/file_head.hpp"

#include <string>

#include "sys/bounded_read_backend.hpp"
#include "sys/read_refusals.hpp"

namespace kez {

std::expected<FileHead, FileReadError> read_file_head(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  using namespace bounded_read_backend;
  const std::string name = path.string();
  const auto file = open_for_reading(path, Follow::No);
  if (!file) {
    return std::unexpected(file.error());
  }
  const auto regular = describe_regular(file->get(), name);
  if (!regular) {
    return std::unexpected(regular.error());
  }
  FileHead head{.bytes = std::string(max_bytes, '\0'), .executable = regular->executable};
  std::size_t got = 0;
  // One read may return less than asked, so only a count of 0 means the end. With max_bytes 512
  // and a 100-byte file, got goes to 100, the next read gives 0, and bytes shrinks to 100.
  while (got < max_bytes) {
    const auto count = read_some(file->get(), head.bytes.data() + got, max_bytes - got);
    if (!count) {
      return read_refusal::unreadable(name, count.error());
    }
    if (*count == 0) {
      break;
    }
    got += *count;
  }
  head.bytes.resize(got);
  return head;
}

}  // namespace kez
