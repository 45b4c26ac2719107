// OS seam: included by kez, implemented in sys/.
#pragma once

#include "sys/native_handle.hpp"

namespace kez {

/// A POSIX file descriptor's owner: the POSIX backend's and the tests' name for NativeHandle.
using UniqueFd = NativeHandle;

}  // namespace kez
