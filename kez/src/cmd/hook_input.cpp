#include "cmd/hook_input.hpp"

#include <limits>

#include "sys/capped_streambuf.hpp"

namespace kez {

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
