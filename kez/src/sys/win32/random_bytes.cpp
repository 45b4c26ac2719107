#include "sys/random_bytes.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <system_error>

namespace kez {

void fill_random(std::span<unsigned char> bytes) {
  // The system's preferred generator, which needs no algorithm handle of our
  // own; it takes a ULONG count, so a larger request goes in pieces.
  while (!bytes.empty()) {
    const std::size_t chunk =
        std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(chunk),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "cannot read random bytes");
    }
    bytes = bytes.subspan(chunk);
  }
}

}  // namespace kez
