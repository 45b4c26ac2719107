#include "sys/random_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "sys/errno_error.hpp"

#ifdef __APPLE__
#include <sys/random.h>
#endif

namespace kez {
namespace {

// getentropy hands out at most this many bytes per call, on Linux and macOS.
constexpr std::size_t kMaxEntropyPerCall = 256;

}  // namespace

void fill_random(std::span<unsigned char> bytes) {
  // getentropy rather than Linux's getrandom: both systems have it (glibc
  // declares it in <unistd.h>, macOS in <sys/random.h>), it blocks only until
  // the pool is first seeded, like getrandom with no flags, and it is never
  // cut short by a signal.
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), kMaxEntropyPerCall);
    if (::getentropy(bytes.data(), chunk) != 0) {
      throw_errno("cannot read random bytes");
    }
    bytes = bytes.subspan(chunk);
  }
}

}  // namespace kez
