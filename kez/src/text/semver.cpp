/*
 * Parses, orders and prints semantic versions. parse_semver peels the text from the right, first
 * build metadata, then prerelease, then the three core numbers, and gives nullopt as soon as one
 * part breaks the grammar. compare_precedence and to_string rely on what parsing guarantees:
 * identifiers are non-empty, numeric prerelease identifiers have no leading zeros, and an empty
 * list means that the part was absent.
 */
#include "semver.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

namespace kez {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_digit);
}

// A numeric identifier is "0" or digits without a leading zero.
bool is_numeric_identifier(std::string_view text) {
  return is_all_digits(text) && (text.size() == 1 || text.front() != '0');
}

std::optional<std::uint64_t> parse_core_number(std::string_view text) {
  // Checking the digits first also refuses empty text and signs, which leaves overflow as the one
  // way the conversion below can fail: 18446744073709551615 is accepted, one more is not.
  if (!is_numeric_identifier(text)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;  // out of range for uint64
  }
  return value;
}

// Splits dot-separated identifiers; every one must be non-empty and drawn
// from [0-9A-Za-z-]. Prerelease identifiers that are all digits must also
// be free of leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool is_prerelease) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Empty text yields one empty identifier, and a trailing dot, as in "rc.", leaves start at the
    // end of the text, where substr gives an empty view. Both are refused below.
    const std::string_view identifier =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char)) {
      return std::nullopt;
    }
    // "01" is refused in a prerelease but accepted as build metadata; "0a" is not all digits and
    // passes in both.
    if (is_prerelease && is_all_digits(identifier) && !is_numeric_identifier(identifier)) {
      return std::nullopt;
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) {
      return identifiers;
    }
    start = dot + 1;
  }
}

// Numeric prerelease identifiers carry no leading zeros, so comparing their
// lengths first and then their digits orders them numerically at any size.
std::strong_ordering compare_identifier(const std::string& lhs, const std::string& rhs) {
  const bool lhs_numeric = is_all_digits(lhs);
  const bool rhs_numeric = is_all_digits(rhs);
  if (lhs_numeric && rhs_numeric) {
    if (lhs.size() != rhs.size()) {
      return lhs.size() <=> rhs.size();
    }
    return lhs.compare(rhs) <=> 0;
  }
  if (lhs_numeric != rhs_numeric) {
    // A numeric identifier ranks below an alphanumeric one, so 1.0.0-alpha.1 comes before
    // 1.0.0-alpha.beta.
    return lhs_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Mixed identifiers compare character by character, digits inside them included, so "rc10" comes
  // before "rc2".
  return lhs.compare(rhs) <=> 0;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& identifier : parts) {
    // Testing the joined text for emptiness finds the first part only because identifiers are not
    // empty; an empty first one would lose its dot.
    if (!joined.empty()) {
      joined += '.';
    }
    joined += identifier;
  }
  return joined;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view rest = text;
  std::optional<std::vector<std::string>> build;
  // Build metadata is cut off first because it may contain a hyphen: in "1.0.0+a-b", looking for
  // the hyphen first would take "b" for a prerelease.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) {
      return std::nullopt;
    }
    rest = rest.substr(0, plus);
  }
  std::optional<std::vector<std::string>> prerelease;
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single prerelease identifier "x-y".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    prerelease = parse_identifiers(rest.substr(dash + 1), true);
    if (!prerelease) {
      return std::nullopt;
    }
    rest = rest.substr(0, dash);
  }

  const std::size_t first_dot = rest.find('.');
  if (first_dot == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t second_dot = rest.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) {
    return std::nullopt;
  }
  const auto major = parse_core_number(rest.substr(0, first_dot));
  const auto minor = parse_core_number(rest.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto patch = parse_core_number(rest.substr(second_dot + 1));
  if (!major || !minor || !patch) {
    return std::nullopt;
  }

  // An invalid part has already returned above, so an empty optional here means an absent part and
  // becomes an empty list.
  return SemVer{.major = *major,
                .minor = *minor,
                .patch = *patch,
                .prerelease = std::move(prerelease).value_or(std::vector<std::string>{}),
                .build = std::move(build).value_or(std::vector<std::string>{})};
}

std::strong_ordering compare_precedence(const SemVer& lhs, const SemVer& rhs) {
  // The core numbers compare as integers from left to right, which puts 1.10.9 before 1.10.10.
  if (const auto order =
          std::tie(lhs.major, lhs.minor, lhs.patch) <=> std::tie(rhs.major, rhs.minor, rhs.patch);
      order != 0) {
    return order;
  }
  // A release outranks any of its prereleases.
  if (lhs.prerelease.empty() != rhs.prerelease.empty()) {
    return lhs.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(lhs.prerelease.size(), rhs.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto order = compare_identifier(lhs.prerelease[i], rhs.prerelease[i]); order != 0) {
      return order;
    }
  }
  // When all shared identifiers are equal, the longer list wins: 1.0.0-alpha comes before
  // 1.0.0-alpha.1. Two releases, both with empty lists, also end here as equal.
  return lhs.prerelease.size() <=> rhs.prerelease.size();
}

std::string to_string(const SemVer& version) {
  std::string text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                     std::to_string(version.patch);
  if (!version.prerelease.empty()) {
    text += '-' + join(version.prerelease);
  }
  if (!version.build.empty()) {
    text += '+' + join(version.build);
  }
  return text;
}

}  // namespace kez
