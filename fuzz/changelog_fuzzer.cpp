// Fuzzes the changelog reader: section parsing and step counting over
// arbitrary file contents, whole and in pieces.

#include <utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/changelog.hpp"
#include "text/changelog_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<kez::ChangelogSection> sections = kez::testing::parse_changelog(text);

  for (const kez::ChangelogSection& section : sections) {
    FUZZ_CHECK(kez::parse_semver(kez::to_string(section.version)).has_value());
    if (section.date) {
      FUZZ_CHECK(!section.date->empty());
      FUZZ_CHECK(section.date->find('\n') == std::string::npos);
      FUZZ_CHECK(utf8::is_valid(section.date->begin(), section.date->end()));
    }
  }

  // Count between versions the file itself names, and between fixed ones.
  static const std::optional<kez::SemVer> lowest = kez::parse_semver("0.0.0");
  static const std::optional<kez::SemVer> highest = kez::parse_semver("18446744073709551615.0.0");
  if (!lowest || !highest)
    std::abort();
  const kez::SemVer& low = *lowest;
  const kez::SemVer& high = *highest;
  const kez::SemVer& from = sections.empty() ? low : sections.front().version;
  const kez::SemVer& to = sections.empty() ? high : sections.back().version;
  const std::uint64_t most = std::max<std::uint64_t>(1, sections.size());
  for (const auto& [a, b] :
       {std::pair{&from, &to}, std::pair{&to, &from}, std::pair{&low, &high}}) {
    const std::uint64_t steps = kez::testing::count_steps(sections, *a, *b);
    FUZZ_CHECK(steps >= 1 && steps <= most);
    // The one-pass scan the notice uses answers as the section list does.
    const kez::ChangelogSpan span = kez::scan_changelog(text, *a, *b);
    FUZZ_CHECK(span.step_count == steps);
    FUZZ_CHECK(span.from_date == kez::testing::section_date(sections, *a));
    FUZZ_CHECK(span.to_date == kez::testing::section_date(sections, *b));
    // Handed over in pieces, as the file is read, wherever they split it.
    const std::size_t cut = size == 0 ? 0 : (data[0] * std::size_t{257} + data[size - 1]) % size;
    kez::ChangelogScanner scanner(*a, *b);
    scanner.feed(text.substr(0, cut));
    scanner.feed(text.substr(cut, size / 2));
    scanner.feed(text.substr(std::min(size, cut + (size / 2))));
    FUZZ_CHECK(scanner.finish() == span);
  }
  return 0;
}
