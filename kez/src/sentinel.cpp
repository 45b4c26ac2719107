#include "sentinel.hpp"

#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "bounded_read.hpp"
#include "json_guard.hpp"
#include "paths.hpp"
#include "semver.hpp"

namespace kez {
namespace {

// kez only ever writes a few dozen bytes; anything this large is not ours.
constexpr std::size_t kMaxSentinelBytes = 1024 * 1024;

const SentinelReading kUnusable{SentinelStatus::Unusable, {}};

}  // namespace

SentinelReading classify_sentinel(std::string_view content) {
  const std::optional<nlohmann::json> parsed = parse_json_guarded(content);
  if (!parsed || !parsed->is_object()) {
    return kUnusable;
  }
  const auto member = parsed->find("version");
  if (member == parsed->end() || !member->is_string()) {
    return kUnusable;
  }
  const std::string& version = member->get_ref<const std::string&>();
  if (!parse_semver(version)) {
    return kUnusable;
  }
  return {SentinelStatus::Recorded, version};
}

SentinelReading read_sentinel(const std::filesystem::path& product_home) {
  const auto content = read_file_bounded(sentinel_path(product_home), kMaxSentinelBytes);
  if (!content) {
    return content.error() == FileReadError::Missing ? SentinelReading{} : kUnusable;
  }
  return classify_sentinel(*content);
}

std::string sentinel_json(std::string_view version_text) {
  // Replacing invalid UTF-8 keeps dump() from throwing; callers pass semver
  // text, which is plain ASCII anyway.
  return nlohmann::json{{"version", version_text}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
}

void write_sentinel(const std::filesystem::path& product_home, std::string_view version_text) {
  write_file_atomically(sentinel_path(product_home), sentinel_json(version_text));
}

}  // namespace kez
