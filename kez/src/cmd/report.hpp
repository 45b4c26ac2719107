#pragma once

#include <cstddef>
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

}  // namespace kez
