// Fuzzes the semver parser. The input is up to three versions, one per line:
// each valid one must print back as its own text, and their precedence must
// be a consistent order (antisymmetric and transitive).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "text/semver.hpp"

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<kez::SemVer> versions;
  for (int line = 0; line < 3 && !rest.empty(); ++line) {
    const std::size_t newline = rest.find('\n');
    const std::string_view text = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (std::optional<kez::SemVer> version = kez::parse_semver(text)) {
      FUZZ_CHECK(kez::to_string(*version) == text);
      FUZZ_CHECK(kez::compare_precedence(*version, *version) == 0);
      versions.push_back(std::move(*version));
    }
  }

  for (const kez::SemVer& a : versions) {
    for (const kez::SemVer& b : versions) {
      FUZZ_CHECK(kez::compare_precedence(a, b) == reversed(kez::compare_precedence(b, a)));
      for (const kez::SemVer& c : versions) {
        if (kez::compare_precedence(a, b) <= 0 && kez::compare_precedence(b, c) <= 0) {
          FUZZ_CHECK(kez::compare_precedence(a, c) <= 0);
        }
      }
    }
  }
  return 0;
}
