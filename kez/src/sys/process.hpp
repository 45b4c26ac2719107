#pragma once

#include <cstdint>

namespace kez {

/// True when a process with this id exists (ours or another user's); false for ids of 0 or below.
bool process_exists(std::int64_t pid);

}  // namespace kez
