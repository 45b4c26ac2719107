// Fuzzes the Stop-hook payload parser with arbitrary standard input.

#include <utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/hook_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kez::HookPayload payload = kez::parse_hook_payload(text);
  if (payload.session_id) {
    // It is the decoded text of one JSON string in the input: never longer
    // than the input and always valid UTF-8, whatever bytes came in.
    FUZZ_CHECK(payload.session_id->size() <= size);
    FUZZ_CHECK(utf8::is_valid(payload.session_id->begin(), payload.session_id->end()));
  }
  return 0;
}
