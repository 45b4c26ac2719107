#pragma once

// The changelog as a list of sections, for tests only: an answer found the
// slow, plain way, to hold the one-pass scanner that kez uses to.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/changelog.hpp"

namespace kez::testing {

/// All sections of a changelog in file order, one line at a time; headings without a semver
/// are skipped, and so is a leading byte-order mark.
inline std::vector<ChangelogSection> parse_changelog(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  std::vector<ChangelogSection> sections;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (std::optional<ChangelogSection> section = parse_section_heading(text.substr(0, newline))) {
      sections.push_back(std::move(*section));
    }
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return sections;
}

/// Releases in (from, to] by precedence, never below 1.
inline std::uint64_t count_steps(const std::vector<ChangelogSection>& sections, const SemVer& from,
                                 const SemVer& to) {
  const auto steps = std::ranges::count_if(sections, [&](const ChangelogSection& section) {
    return compare_precedence(section.version, from) > 0 &&
           compare_precedence(section.version, to) <= 0;
  });
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(steps));
}

/// Date of the first section precedence-equal to version, if it has one.
inline std::optional<std::string> section_date(const std::vector<ChangelogSection>& sections,
                                               const SemVer& version) {
  const auto match = std::ranges::find_if(sections, [&](const ChangelogSection& section) {
    return compare_precedence(section.version, version) == 0;
  });
  return match == sections.end() ? std::nullopt : match->date;
}

}  // namespace kez::testing
