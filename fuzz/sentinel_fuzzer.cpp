// Fuzzes the sentinel classifier with arbitrary file contents, and the
// writer with arbitrary version text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/semver.hpp"
#include "text/sentinel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const kez::SentinelReading reading = kez::classify_sentinel(text);
  FUZZ_CHECK(reading.status != kez::SentinelStatus::Missing);
  if (reading.status == kez::SentinelStatus::Recorded) {
    FUZZ_CHECK(kez::parse_semver(reading.version).has_value());
    // What kez would write back for it reads back the same.
    FUZZ_CHECK(kez::classify_sentinel(kez::sentinel_json(reading.version)) == reading);
  } else {
    FUZZ_CHECK(reading.version.empty());
  }

  // Any text can be written; it reads back as recorded exactly when it is a
  // version, and then as itself.
  const kez::SentinelReading written = kez::classify_sentinel(kez::sentinel_json(text));
  const bool is_version = kez::parse_semver(text).has_value();
  FUZZ_CHECK((written.status == kez::SentinelStatus::Recorded) == is_version);
  FUZZ_CHECK(!is_version || written.version == text);
  return 0;
}
