#include "cmd/status_payload.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "cmd/hook_input.hpp"
#include "sys/bounded_read.hpp"
#include "sys/utf8_path.hpp"
#include "text/hook_payload.hpp"

namespace kez {

std::optional<std::string> session_from_payload(std::string_view source, std::istream& stdin_in) {
  if (source == "-") {
    return read_hook_payload(stdin_in).session_id;
  }
  const std::string path(source);
  // Opened by the path the UTF-8 text names, not by the narrow text itself,
  // which Windows would read in its ANSI code page. Only a regular file of
  // at most the payload limit is read: a FIFO or a device such as /dev/zero
  // would hold the command for ever.
  auto text = read_file_bounded(path_from_utf8(path), kMaxPayloadBytes);
  if (!text) {
    // The reader's message names the file itself; the payload's is said once.
    const FileReadError& error = text.error();
    std::string why =
        error.problem == FileReadProblem::Missing ? std::strerror(ENOENT) : error.message;
    const std::string named = "cannot read " + path_from_utf8(path).string() + ": ";
    if (why.starts_with(named)) {
      why.erase(0, named.size());
    }
    throw std::runtime_error("cannot read the payload " + path + ": " + why);
  }
  std::istringstream file(std::move(*text));
  return read_hook_payload(file).session_id;
}

}  // namespace kez
