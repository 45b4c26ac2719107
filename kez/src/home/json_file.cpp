/*
 * Both overloads of read_json_object only do a bounded read, by path or by name in an open
 * directory, and hand the result to parse_object, which turns every failure into nullopt.
 */
#include "home/json_file.hpp"

#include "sys/bounded_read.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

std::optional<nlohmann::json> parse_object(const std::expected<std::string, FileReadError>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::optional<nlohmann::json> value = parse_json_guarded(*text);
  // Valid JSON such as [1] is dropped here too, so callers may look up members without testing the
  // type.
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
  return parse_object(read_file_bounded(path, max_bytes));
}

std::optional<nlohmann::json> read_json_object(const DirFd& dir, std::string_view name,
                                               std::size_t max_bytes) {
  return parse_object(read_file_bounded(dir, name, max_bytes));
}

}  // namespace kez
