#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kez {

/// Deepest array/object nesting accepted from untrusted JSON.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// Parses untrusted JSON; nullopt when malformed or nested deeper than max_depth.
std::optional<nlohmann::json> parse_json_guarded(std::string_view text,
                                                 std::size_t max_depth = kMaxJsonDepth);

}  // namespace kez
