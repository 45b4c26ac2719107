#include "changelog.hpp"

#include <utf8.h>

#include <algorithm>
#include <utility>

namespace kez {
namespace {

constexpr std::string_view kHeadingPrefix = "## ";
constexpr std::string_view kDateSeparator = " - ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDateShape = "dddd-dd-dd";

// The date as YYYY-MM-DD, when text starts with one followed by nothing or
// by a space (as in "2024-01-01 [YANKED]"); anything else is no date. Only
// digits and hyphens reach the notice, so a date cannot open or close its
// tags, carry a control character or make it long.
std::optional<std::string> heading_date(std::string_view text) {
  if (text.size() < kDateShape.size() ||
      (text.size() > kDateShape.size() && text[kDateShape.size()] != ' ')) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kDateShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kDateShape[i] == 'd' ? !digit : text[i] != '-') {
      return std::nullopt;
    }
  }
  return std::string(text.substr(0, kDateShape.size()));
}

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
  if (line.size() > kMaxHeadingLineBytes || !line.starts_with(kHeadingPrefix) ||
      !utf8::is_valid(line.begin(), line.end())) {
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
  section.date = heading_date(trim(rest.substr(2)));
  return section;
}

namespace {

bool in_step_range(const SemVer& version, const SemVer& from, const SemVer& to) {
  return compare_precedence(version, from) > 0 && compare_precedence(version, to) <= 0;
}

// Calls visit with every line that begins with "## ", the only ones that can
// be headings. Most lines of a changelog hold no '#' at all: the scan jumps
// from one "## " to the next rather than splitting the text into every line.
template <typename Visit>
void for_each_heading_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while ((start = text.find(kHeadingPrefix, start)) != std::string_view::npos) {
    if (start != 0 && text[start - 1] != '\n') {
      ++start;  // inside a line, e.g. the "## " of "### "
      continue;
    }
    const std::size_t newline = text.find('\n', start);
    visit(text.substr(start, newline - start));
    if (newline == std::string_view::npos) {
      break;
    }
    start = newline + 1;
  }
}

}  // namespace

ChangelogScanner::ChangelogScanner(SemVer from, SemVer to)
    : from_(std::move(from)), to_(std::move(to)) {}

void ChangelogScanner::visit(std::string_view line) {
  std::optional<ChangelogSection> section = parse_section_heading(line);
  if (!section) {
    return;
  }
  if (in_step_range(section->version, from_, to_)) {
    ++steps_;
  }
  // Only the first section of a version gives its date, dated or not.
  if (!from_seen_ && compare_precedence(section->version, from_) == 0) {
    from_seen_ = true;
    span_.from_date = section->date;
  }
  if (!to_seen_ && compare_precedence(section->version, to_) == 0) {
    to_seen_ = true;
    span_.to_date = std::move(section->date);
  }
}

void ChangelogScanner::visit_lines(std::string_view lines) {
  for_each_heading_line(lines, [this](std::string_view line) { visit(line); });
}

namespace {

// Whether a line beginning with start can still turn out to be a heading:
// one longer than any heading is prose, however it starts, and costs no
// memory to carry over.
bool may_start_heading(std::string_view start) {
  if (start.size() > kMaxHeadingLineBytes) {
    return false;
  }
  const std::size_t known = std::min(start.size(), kHeadingPrefix.size());
  return start.substr(0, known) == kHeadingPrefix.substr(0, known);
}

}  // namespace

// Keeps the start of a line the piece ended inside of only while it can still
// be a heading: a long line of prose costs nothing to carry over.
void ChangelogScanner::cut_line(std::string_view start) {
  partial_.clear();
  cut_ = CutLine::Skip;
  if (may_start_heading(start)) {
    partial_.assign(start);
    cut_ = CutLine::Keep;
  }
}

void ChangelogScanner::feed(std::string_view piece) {
  // The byte-order mark may come split over pieces; bytes that turn out not
  // to be one are text like any other.
  while (bom_matched_ < kByteOrderMark.size() && !piece.empty()) {
    if (piece.front() != kByteOrderMark[bom_matched_]) {
      const std::size_t matched = bom_matched_;
      bom_matched_ = kByteOrderMark.size();
      feed_text(kByteOrderMark.substr(0, matched));
      break;
    }
    ++bom_matched_;
    piece.remove_prefix(1);
  }
  feed_text(piece);
}

void ChangelogScanner::feed_text(std::string_view piece) {
  if (piece.empty()) {
    return;
  }
  if (cut_ != CutLine::None) {
    const std::size_t newline = piece.find('\n');
    if (cut_ == CutLine::Keep) {
      partial_.append(piece.substr(0, newline));
      if (!may_start_heading(partial_)) {
        partial_.clear();
        cut_ = CutLine::Skip;
      }
    }
    if (newline == std::string_view::npos) {
      return;
    }
    if (cut_ == CutLine::Keep) {
      visit(partial_);
    }
    partial_.clear();
    cut_ = CutLine::None;
    piece.remove_prefix(newline + 1);
  }
  const std::size_t last_newline = piece.rfind('\n');
  const std::size_t tail = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  visit_lines(piece.substr(0, tail));
  if (tail < piece.size()) {
    cut_line(piece.substr(tail));
  }
}

ChangelogSpan ChangelogScanner::finish() {
  if (bom_matched_ < kByteOrderMark.size()) {
    const std::size_t matched = bom_matched_;
    bom_matched_ = kByteOrderMark.size();
    feed_text(kByteOrderMark.substr(0, matched));
  }
  if (cut_ == CutLine::Keep) {
    visit(partial_);
  }
  partial_.clear();
  cut_ = CutLine::None;
  span_.step_count = std::max<std::uint64_t>(1, steps_);
  return span_;
}

std::vector<ChangelogHeadingLine> changelog_heading_lines(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::vector<ChangelogHeadingLine> lines;
  // Lines are counted only between the headings the scan stops at.
  std::uint64_t number = 1;
  std::size_t counted_to = 0;
  for_each_heading_line(text, [&](std::string_view line) {
    const auto start = static_cast<std::size_t>(line.data() - text.data());
    number += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                   text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    counted_to = start;
    lines.push_back({.number = number, .text = line, .section = parse_section_heading(line)});
  });
  return lines;
}

ChangelogSpan scan_changelog(std::string_view text, const SemVer& from, const SemVer& to) {
  ChangelogScanner scanner(from, to);
  scanner.feed(text);
  return scanner.finish();
}

}  // namespace kez
