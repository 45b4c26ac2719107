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
inline constexpr std::string_view kHelperPidFile = "helper.pid";
/// A folder, in the output directory, that a fixture home is replaced by a
/// link to; the suite's clean-up must leave it as it was.
inline constexpr std::string_view kOutsideFolder = "outside";
/// One line per read-only directory the stand-in left in a fixture home.
inline constexpr std::string_view kLeftoversFile = "leftovers.txt";

/// What a sanitizer writes on stderr before kez exits 1: the shape of an
/// AddressSanitizer report, whose file and line the suite must not lose.
inline constexpr std::string_view kSanitizerReport =
    "=================================================================\n"
    "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x603000000070\n"
    "READ of size 8 at 0x603000000070 thread T0\n"
    "    #0 0x55d5ceae18e0 in render_version_changelog_block kez/src/text/notice_block.cpp:32\n"
    "    #1 0x55d5cec2c3e0 in emit_notice kez/src/cmd/hook_idle.cpp:44\n"
    "SUMMARY: AddressSanitizer: heap-use-after-free kez/src/text/notice_block.cpp:32 in "
    "render_version_changelog_block\n"
    "==4242==ABORTING\n";

/// The header line of the block the suite writes on stderr for each failed scenario.
inline constexpr std::string_view kContextHeader = "context of the failure:\n";

inline constexpr std::size_t kFloodBytes = std::size_t{1} << 20;
/// How much of a long output a failure message quotes: its first and its
/// last this many bytes, around "[... N bytes left out ...]".
inline constexpr std::size_t kQuotedPartBytes = 4096;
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
