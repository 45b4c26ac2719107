#include "home/json_file.hpp"

#include "sys/bounded_read.hpp"
#include "text/json.hpp"

namespace kez {

std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
  const auto text = read_file_bounded(path, max_bytes);
  if (!text) {
    return std::nullopt;
  }
  std::optional<nlohmann::json> value = parse_json_guarded(*text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kez
