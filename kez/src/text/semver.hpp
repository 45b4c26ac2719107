#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

/// A version in semver 2.0.0 form; the identifiers keep their exact text.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;

  /// Same text, build metadata included; precedence is compare_precedence.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

/// Parses text that is exactly one semver 2.0.0 version; nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

/// Orders two versions by semver 2.0.0 precedence (build metadata ignored).
std::strong_ordering compare_precedence(const SemVer& lhs, const SemVer& rhs);

/// Renders a version back to its canonical text (equal to the parsed text).
std::string to_string(const SemVer& version);

}  // namespace kez
