#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

/// Most bytes of additional context kez hands the host in one hook run. The host takes context
/// of up to 10,000 characters whole and keeps only a preview of anything longer, so a batch
/// stays within it (a byte is never more than a character) and what does not fit waits for the
/// next prompt.
inline constexpr std::size_t kMaxContextBytes = 10'000;

/// Between two queued blocks in one hand-over.
inline constexpr std::string_view kBlockSeparator = "\n\n";

/// True for the hook events whose JSON output may add context to the session and that
/// `kez deliver` answers: UserPromptSubmit and SessionStart.
bool takes_additional_context(std::string_view hook_event_name);

/// The host's hook output handing blocks to the session, one line of JSON:
/// {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":BLOCKS}} with the blocks
/// joined by kBlockSeparator, followed by a newline. Bytes that are not UTF-8 become U+FFFD.
std::string additional_context_output(std::string_view hook_event_name,
                                      const std::vector<std::string>& blocks);

}  // namespace kez
