#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

/// Deepest array/object nesting accepted from untrusted JSON.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// Parses untrusted JSON; nullopt when malformed or nested deeper than max_depth.
std::optional<nlohmann::json> parse_json_guarded(std::string_view text,
                                                 std::size_t max_depth = kMaxJsonDepth);

/// The string member key of object; nullopt when object is not an object or the member is
/// missing or not a string.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace kez
