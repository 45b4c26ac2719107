#include "changelog.hpp"

#include <utf8.h>

#include <algorithm>

namespace kez {
namespace {

constexpr std::string_view kHeadingPrefix = "## ";
constexpr std::string_view kDateSeparator = " - ";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::optional<ChangelogSection> parse_section_heading(std::string_view line) {
  if (!line.starts_with(kHeadingPrefix) || !utf8::is_valid(line.begin(), line.end())) {
    return std::nullopt;
  }
  std::string_view rest = trim(line.substr(kHeadingPrefix.size()));

  std::string_view version_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    version_text = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    const std::size_t end = rest.find(' ');
    version_text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }

  std::optional<SemVer> version = parse_semver(version_text);
  if (!version) {
    return std::nullopt;
  }
  ChangelogSection section{.version = std::move(*version), .date = std::nullopt};
  if (rest.empty()) {
    return section;
  }
  // The line was trimmed, so a heading whose date is left blank ends in " -".
  if (!rest.starts_with(kDateSeparator) && rest != kDateSeparator.substr(0, 2)) {
    return std::nullopt;
  }
  if (const std::string_view date = trim(rest.substr(2)); !date.empty()) {
    section.date = std::string(date);
  }
  return section;
}

namespace {

bool in_step_range(const SemVer& version, const SemVer& from, const SemVer& to) {
  return compare_precedence(version, from) > 0 && compare_precedence(version, to) <= 0;
}

template <typename Visit>
void for_each_section(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (auto section = parse_section_heading(line)) {
      visit(std::move(*section));
    }
    if (newline == std::string_view::npos) {
      break;
    }
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

std::vector<ChangelogSection> parse_changelog(std::string_view text) {
  std::vector<ChangelogSection> sections;
  for_each_section(text, [&](ChangelogSection section) { sections.push_back(std::move(section)); });
  return sections;
}

std::uint64_t count_steps(const std::vector<ChangelogSection>& sections, const SemVer& from,
                          const SemVer& to) {
  const auto in_range = [&](const ChangelogSection& section) {
    return in_step_range(section.version, from, to);
  };
  const auto steps = std::ranges::count_if(sections, in_range);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(steps));
}

std::optional<std::string> section_date(const std::vector<ChangelogSection>& sections,
                                        const SemVer& version) {
  const auto match = std::ranges::find_if(sections, [&](const auto& section) {
    return compare_precedence(section.version, version) == 0;
  });
  if (match == sections.end()) {
    return std::nullopt;
  }
  return match->date;
}

ChangelogSpan scan_changelog(std::string_view text, const SemVer& from, const SemVer& to) {
  std::uint64_t steps = 0;
  bool from_seen = false;
  bool to_seen = false;
  ChangelogSpan span;
  for_each_section(text, [&](ChangelogSection section) {
    if (in_step_range(section.version, from, to)) {
      ++steps;
    }
    // Only the first section of a version gives its date, dated or not.
    if (!from_seen && compare_precedence(section.version, from) == 0) {
      from_seen = true;
      span.from_date = section.date;
    }
    if (!to_seen && compare_precedence(section.version, to) == 0) {
      to_seen = true;
      span.to_date = std::move(section.date);
    }
  });
  span.step_count = std::max<std::uint64_t>(1, steps);
  return span;
}

}  // namespace kez
