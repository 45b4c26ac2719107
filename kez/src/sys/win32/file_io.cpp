#include "sys/file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "sys/fault_point.hpp"
#include "sys/win32/fault_point.hpp"
#include "sys/win32/windows_error.hpp"

namespace kez {

void write_all(const NativeHandle& file, std::string_view content,
               const std::filesystem::path& path) {
  while (!content.empty()) {
    // WriteFile takes a DWORD count; a larger content goes in pieces.
    const auto piece = static_cast<DWORD>(
        std::min<std::size_t>(content.size(), std::numeric_limits<DWORD>::max()));
    fault_note_written(file.get());
    // All of it, for a planted defect that takes a failed write for a whole one.
    DWORD written = piece;
    if (!win32::through_fault_point(FaultSite::Write, [&] {
          return ::WriteFile(file.get(), content.data(), piece, &written, nullptr);
        })) {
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
  if (!win32::through_fault_point(FaultSite::Flush,
                                  [&] { return ::FlushFileBuffers(file.get()); })) {
    win32::throw_last_error("cannot flush " + path.string());
  }
  fault_note_flushed(file.get());
}

void close_file(NativeHandle& file, const std::filesystem::path& path) {
  if (!win32::through_fault_point(FaultSite::Close, [&] { return file.close() ? TRUE : FALSE; })) {
    win32::throw_last_error("cannot close " + path.string());
  }
}

}  // namespace kez
