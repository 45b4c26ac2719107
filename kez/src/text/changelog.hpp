#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semver.hpp"

namespace kez {

/// Longest line that can be a heading; a longer one is prose, whatever it holds.
inline constexpr std::size_t kMaxHeadingLineBytes = 1024;

/// One "## [VERSION] - DATE" section heading of a changelog; DATE is YYYY-MM-DD.
struct ChangelogSection {
  SemVer version;
  std::optional<std::string> date;
};

/// Parses one heading line; nullopt unless it names a semver version in valid UTF-8 within
/// kMaxHeadingLineBytes. The date is set only when the text after " - " starts with YYYY-MM-DD,
/// and then holds just that.
std::optional<ChangelogSection> parse_section_heading(std::string_view line);

/// What a version-change notice takes from a changelog.
struct ChangelogSpan {
  std::uint64_t step_count = 1;          ///< releases in (from, to] by precedence, never below 1
  std::optional<std::string> from_date;  ///< the date of the first section of from, if dated
  std::optional<std::string> to_date;    ///< the date of the first section of to, if dated

  friend bool operator==(const ChangelogSpan&, const ChangelogSpan&) = default;
};

/// Finds the span from→to in a changelog handed over in pieces, so that a reader can pass it
/// on as it reads: memory stays at one piece and the longest heading line, whatever the size of
/// the file.
class ChangelogScanner {
 public:
  ChangelogScanner(SemVer from, SemVer to);

  /// Takes the next piece of the text; pieces may split it anywhere, lines included.
  void feed(std::string_view piece);

  /// The span of everything fed; a last line without a newline counts.
  ChangelogSpan finish();

 private:
  enum class CutLine {
    None,  ///< the last piece ended at the end of a line
    Keep,  ///< it ended inside a line that may still be a heading, kept in partial_
    Skip,  ///< it ended inside a line that cannot be one
  };

  void feed_text(std::string_view piece);
  void visit(std::string_view line);
  void visit_lines(std::string_view lines);
  void cut_line(std::string_view start);

  SemVer from_;
  SemVer to_;
  std::uint64_t steps_ = 0;
  bool from_seen_ = false;
  bool to_seen_ = false;
  ChangelogSpan span_;
  CutLine cut_ = CutLine::None;
  std::string partial_;
  std::size_t bom_matched_ = 0;  // bytes of a leading byte-order mark seen; its size once decided
};

/// A line of a changelog that begins with "## ", the only kind that can be a section heading.
struct ChangelogHeadingLine {
  std::uint64_t number = 0;  ///< 1-based, counted in the text after a byte-order mark
  std::string_view text;     ///< the line without its newline
  std::optional<ChangelogSection> section;  ///< how kez reads it; nullopt: kez skips the line
};

/// Every line of a whole changelog that begins with "## ", in order, each read as the scanner
/// reads it (a leading byte-order mark is skipped, as it is there): what a person checking a
/// changelog needs to be told which heading kez reads how. Lines point into text.
std::vector<ChangelogHeadingLine> changelog_heading_lines(std::string_view text);

/// The span from→to in a whole changelog, found in one pass that keeps only its answers,
/// whatever the number of sections; a leading byte-order mark is skipped.
ChangelogSpan scan_changelog(std::string_view text, const SemVer& from, const SemVer& to);

}  // namespace kez
