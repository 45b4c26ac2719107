#include "sys/file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "sys/win32/windows_error.hpp"

namespace kez {

void write_all(const NativeHandle& file, std::string_view content,
               const std::filesystem::path& path) {
  while (!content.empty()) {
    // WriteFile takes a DWORD count; a larger content goes in pieces.
    const auto piece = static_cast<DWORD>(
        std::min<std::size_t>(content.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), piece, &written, nullptr)) {
      win32::throw_last_error("cannot write " + path.string());
    }
    content.remove_prefix(written);
  }
}

void set_file_mode(const NativeHandle& /*file*/, FileMode /*mode*/,
                   const std::filesystem::path& /*path*/) {
  // A file on Windows takes its access from its folder's inherited access
  // list; there are no mode bits to set.
}

void flush_to_storage(const NativeHandle& file, const std::filesystem::path& path) {
  if (!::FlushFileBuffers(file.get())) {
    win32::throw_last_error("cannot flush " + path.string());
  }
}

void close_file(NativeHandle& file, const std::filesystem::path& path) {
  if (!file.close()) {
    win32::throw_last_error("cannot close " + path.string());
  }
}

}  // namespace kez
