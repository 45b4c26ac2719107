#pragma once

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>

namespace kez {

/// Longest report line kez writes, prefix and marker included; longer ones are cut.
inline constexpr std::size_t kMaxReportBytes = 4096;

/// Ends a report that was cut to kMaxReportBytes.
inline constexpr std::string_view kReportCutMarker = " [cut]";

/// prefix + the escaped what, cut at kMaxReportBytes: one line, without its newline.
std::string report_line(std::string_view prefix, std::string_view what);

/// Writes report_line(prefix, what) and a newline to err; a closed or broken err loses it.
void report(std::ostream& err, std::string_view prefix, std::string_view what) noexcept;

/// The one way a command fails: whatever escapes command is reported once on err, escaped and
/// bounded, with the command's own prefix, and the run ends with failure_exit. Commands throw
/// and leave the saying to this.
template <typename Command>
int run_reporting(std::ostream& err, std::string_view prefix, int failure_exit,
                  Command&& command) noexcept {
  try {
    return command();
  } catch (const std::exception& e) {
    report(err, prefix, e.what());
  } catch (...) {
    report(err, prefix, "unexpected error");
  }
  return failure_exit;
}

}  // namespace kez
