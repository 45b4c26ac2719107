#include "cmd/hook_input.hpp"

#include <limits>

#include "cmd/capped_streambuf.hpp"

namespace kez {

// Parsed as it arrives rather than read whole first: a payload of megabytes
// then costs the parser's copy of its longest token, not that and the text
// besides.
HookPayload read_hook_payload(std::istream& in) {
  CappedStreambuf capped(*in.rdbuf(), kMaxPayloadBytes);
  std::istream capped_in(&capped);
  HookPayload payload = parse_hook_payload(capped_in);
  in.ignore(std::numeric_limits<std::streamsize>::max());
  if (capped.exceeded()) {
    return {};
  }
  return payload;
}

}  // namespace kez
