// What the self-check and its stand-in kez (fault_kez) agree on: the
// environment variables, the files the stand-in leaves for the check, and the
// bytes of the output flood.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace suite_check {

/// Names the one fault the stand-in applies; unset or empty means none.
inline constexpr const char* kFaultVariable = "SUITE_CHECK_FAULT";
/// A directory, outside the suite's TMPDIR, where the stand-in leaves pid
/// files and its record.
inline constexpr const char* kOutputDirVariable = "SUITE_CHECK_OUTPUT_DIR";

inline constexpr std::string_view kRecordFile = "record.jsonl";
inline constexpr std::string_view kSleeperPidFile = "sleeper.pid";
inline constexpr std::string_view kGrandchildPidFile = "grandchild.pid";
/// One line per read-only directory the stand-in left in a fixture home.
inline constexpr std::string_view kLeftoversFile = "leftovers.txt";

inline constexpr std::size_t kFloodBytes = std::size_t{1} << 20;
inline constexpr std::size_t kFloodChunkBytes = std::size_t{64} << 10;

/// The 1 MiB the "flood" fault writes on one stream (1 = stdout, 2 = stderr):
/// printable, never white space, and different in every chunk, so a lost,
/// doubled or reordered chunk shows.
inline std::string flood_text(int stream) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text(kFloodBytes, '?');
  for (std::size_t i = 0; i < kFloodBytes; ++i) {
    const std::size_t chunk = i / kFloodChunkBytes;
    text[i] = kAlphabet[(i + chunk * 7 + static_cast<std::size_t>(stream) * 31) % kAlphabet.size()];
  }
  return text;
}

}  // namespace suite_check
