#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semver.hpp"

namespace kez {

/// One "## [VERSION] - DATE" section heading of a changelog.
struct ChangelogSection {
  SemVer version;
  std::optional<std::string> date;
};

/// Parses one heading line; nullopt unless it names a semver version in valid UTF-8.
std::optional<ChangelogSection> parse_section_heading(std::string_view line);

/// All sections of a changelog in file order; headings without a semver are skipped.
std::vector<ChangelogSection> parse_changelog(std::string_view text);

/// Releases in (from, to] by precedence, never below 1: a real transition is at least one step.
std::uint64_t count_steps(const std::vector<ChangelogSection>& sections, const SemVer& from,
                          const SemVer& to);

/// Date of the first section precedence-equal to version, if it has one.
std::optional<std::string> section_date(const std::vector<ChangelogSection>& sections,
                                        const SemVer& version);

}  // namespace kez
