#include "sys/std_streams.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cstdio>

namespace kez {
namespace {

/// Fills a standard handle the caller left without one with the null
/// device, so that the C runtime's descriptor for it is never a file kez
/// opens later.
bool fill_missing_standard_handle(DWORD which, int descriptor, DWORD access) {
  const HANDLE current = ::GetStdHandle(which);
  if (current != nullptr && current != INVALID_HANDLE_VALUE) {
    return true;
  }
  const HANDLE null_device = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE || !::SetStdHandle(which, null_device)) {
    return false;
  }
  const int opened =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(null_device),
                        (access == GENERIC_READ ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
  return opened == descriptor || (opened >= 0 && ::_dup2(opened, descriptor) == 0);
}

}  // namespace

bool secure_standard_streams() noexcept {
  // Windows has no SIGPIPE or SIGXFSZ: a write to a reader that went away
  // fails with ERROR_NO_DATA, which the writers report. What remains is a
  // stream left closed, and the C runtime's text mode, which would turn
  // every "\n" kez writes into "\r\n" and end its input at a ^Z.
  struct Stream {
    DWORD which;
    int descriptor;
    DWORD access;
  };
  constexpr std::array<Stream, 3> streams{{
      {STD_INPUT_HANDLE, 0, GENERIC_READ},
      // Read-only for the outputs too: what kez writes to a stream the
      // caller closed still fails, so a notice is never counted as handed
      // over.
      {STD_OUTPUT_HANDLE, 1, GENERIC_READ},
      {STD_ERROR_HANDLE, 2, GENERIC_READ},
  }};
  for (const Stream& stream : streams) {
    if (!fill_missing_standard_handle(stream.which, stream.descriptor, stream.access) ||
        ::_setmode(stream.descriptor, _O_BINARY) == -1) {
      return false;
    }
  }
  return true;
}

NativeHandleValue standard_input() noexcept {
  return ::GetStdHandle(STD_INPUT_HANDLE);
}

}  // namespace kez
