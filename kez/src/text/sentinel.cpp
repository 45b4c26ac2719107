/*
 * Reads and writes the JSON record of a version, such as {"version":"1.10.10"}. classify_sentinel
 * accepts an object whose version member is a semver string and ignores other members; anything
 * else is reported as Unusable.
 */
#include "sentinel.hpp"

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "semver.hpp"

namespace kez {

SentinelReading classify_sentinel(std::string_view content) {
  SentinelReading unusable{SentinelStatus::Unusable, {}, {}};
  const std::optional<nlohmann::json> parsed = parse_json_guarded(content);
  if (!parsed || !parsed->is_object()) {
    return unusable;
  }
  const auto member = parsed->find("version");
  if (member == parsed->end() || !member->is_string()) {
    return unusable;
  }
  // The reference points into parsed, and get_ref would throw on a non-string, hence the is_string
  // test above. The return below copies the text unchanged.
  const auto& version = member->get_ref<const std::string&>();
  if (!parse_semver(version)) {
    return unusable;
  }
  return {SentinelStatus::Recorded, version, {}};
}

std::string sentinel_json(std::string_view version_text) {
  // Replacing invalid UTF-8 keeps dump() from throwing; callers pass semver
  // text, which is plain ASCII anyway.
  return nlohmann::json{{"version", version_text}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
}

}  // namespace kez
