#include "notice_block.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "changelog.hpp"

namespace kez {

VersionChange describe_version_change(const SemVer& from, const SemVer& to, ChangelogSpan span) {
  return {.old_version = to_string(from),
          .new_version = to_string(to),
          .step_count = span.step_count,
          .old_date = std::move(span.from_date).value_or(std::string(kUnknownDate)),
          .new_date = std::move(span.to_date).value_or(std::string(kUnknownDate))};
}

VersionChange describe_version_change(const SemVer& from, const SemVer& to,
                                      std::optional<std::string_view> changelog_text) {
  return describe_version_change(
      from, to, changelog_text ? scan_changelog(*changelog_text, from, to) : ChangelogSpan{});
}

std::string render_version_changelog(const VersionChange& change) {
  // Every slot is bounded where its text comes from but the versions, which
  // are checked semver of any length: a notice is never made larger than this.
  const std::size_t slots = change.old_version.size() + change.new_version.size() +
                            change.old_date.size() + change.new_date.size();
  if (slots > kMaxNoticeBytes / 8) {
    throw std::length_error("the version-change notice would be over " +
                            std::to_string(kMaxNoticeBytes) + " bytes; not queued");
  }
  return fmt::format(fmt::runtime(kVersionChangelogTemplate), fmt::arg("old", change.old_version),
                     fmt::arg("new", change.new_version), fmt::arg("step_count", change.step_count),
                     fmt::arg("old_date", change.old_date), fmt::arg("new_date", change.new_date));
}

std::string render_version_changelog_block(const SemVer& from, const SemVer& to,
                                           std::optional<std::string_view> changelog_text) {
  return render_version_changelog(describe_version_change(from, to, changelog_text));
}

bool announces_version_change(std::string_view body, const SemVer& from, const SemVer& to) {
  // The template puts <old> and <new> on adjacent lines, right after the opening tag.
  const std::string head =
      render_version_changelog({.old_version = to_string(from), .new_version = to_string(to)});
  const std::size_t head_end = head.find("<step_count>");
  return body.starts_with(std::string_view(head).substr(0, head_end));
}

}  // namespace kez
