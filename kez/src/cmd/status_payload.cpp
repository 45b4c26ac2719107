#include "cmd/status_payload.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "cmd/hook_input.hpp"
#include "sys/utf8_path.hpp"

namespace kez {

std::optional<std::string> session_from_payload(std::string_view source, std::istream& stdin_in) {
  if (source == "-") {
    return read_hook_payload(stdin_in).session_id;
  }
  const std::string path(source);
  // Opened by the path the UTF-8 text names, not by the narrow text itself,
  // which Windows would read in its ANSI code page.
  std::ifstream file(path_from_utf8(path), std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read the payload " + path + ": " + std::strerror(errno));
  }
  return read_hook_payload(file).session_id;
}

}  // namespace kez
