// OS seam: included by kez, implemented in sys/.
#pragma once

#include <span>

namespace kez {

/// Fills bytes from the kernel's random source; throws std::system_error if it cannot.
void fill_random(std::span<unsigned char> bytes);

}  // namespace kez
