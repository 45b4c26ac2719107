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

/// What a version-change notice takes from a changelog.
struct ChangelogSpan {
  std::uint64_t step_count = 1;          ///< as count_steps
  std::optional<std::string> from_date;  ///< as section_date for from
  std::optional<std::string> to_date;    ///< as section_date for to

  friend bool operator==(const ChangelogSpan&, const ChangelogSpan&) = default;
};

/// The same answers as count_steps and section_date over parse_changelog(text), found in one
/// pass that keeps only those answers, whatever the number of sections.
ChangelogSpan scan_changelog(std::string_view text, const SemVer& from, const SemVer& to);

}  // namespace kez
