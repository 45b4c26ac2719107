#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "changelog.hpp"
#include "semver.hpp"

namespace kez {

/// The notice queued for the session after an update. Slots: {old}, {new},
/// {step_count}, {old_date}, {new_date}. $CLAUDE_PLUGIN_ROOT stays literal: the
/// reader of the notice resolves it, not kez.
inline constexpr std::string_view kVersionChangelogTemplate =
    R"TPL(<qmb-version-changelog>
<old>{old}</old>
<new>{new}</new>
<step_count>{step_count}</step_count>
<old_date>{old_date}</old_date>
<new_date>{new_date}</new_date>
<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>
The plugin was updated from {old} ({old_date}) to {new} ({new_date}), across {step_count} release(s).
Before continuing, ask the user whether they want to hear what changed, and offer exactly these three answers:
- "Yes, full changelog": read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and summarise every section newer than {old}, up to and including {new}.
- "Yes, highlights only": read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and summarise the same sections, leaving out their ### BTS subsections, which list behind-the-scenes changes.
- "Skip": say nothing more about the update.
</qmb-version-changelog>)TPL";

/// Largest notice kez queues; the template and four slots of any sane length fit many times.
inline constexpr std::size_t kMaxNoticeBytes = std::size_t{16} * 1024;

/// Stands in for a date the changelog does not give.
inline constexpr std::string_view kUnknownDate = "unknown";

/// The values that fill the template's slots.
struct VersionChange {
  std::string old_version;
  std::string new_version;
  std::uint64_t step_count = 1;
  std::string old_date{kUnknownDate};
  std::string new_date{kUnknownDate};
};

/// The notice's values for from→to with the step count and dates of span; a default span (no
/// changelog) gives 1 step and unknown dates.
VersionChange describe_version_change(const SemVer& from, const SemVer& to, ChangelogSpan span);

/// Derives step count and dates for from→to; a missing changelog gives 1 step and unknown dates.
VersionChange describe_version_change(const SemVer& from, const SemVer& to,
                                      std::optional<std::string_view> changelog_text);

/// Fills the template with change's values; throws std::length_error when the notice could come
/// out over kMaxNoticeBytes.
std::string render_version_changelog(const VersionChange& change);

/// Renders the notice for from→to straight from the changelog text.
std::string render_version_changelog_block(const SemVer& from, const SemVer& to,
                                           std::optional<std::string_view> changelog_text);

/// True when body is a version-change notice for exactly from→to, whatever its other slots say.
bool announces_version_change(std::string_view body, const SemVer& from, const SemVer& to);

}  // namespace kez
