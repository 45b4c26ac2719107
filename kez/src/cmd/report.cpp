#include "cmd/report.hpp"

#include "text/escape.hpp"

namespace kez {

std::string report_line(std::string_view prefix, std::string_view what) {
  // Escapes only ever grow the text, so bytes past the limit can never show.
  what = what.substr(0, kMaxReportBytes);
  std::string line;
  if (append_escaped_for_terminal(line, prefix, kMaxReportBytes) &&
      append_escaped_for_terminal(line, what, kMaxReportBytes)) {
    return line;
  }
  // Too long: again, leaving room for the marker, cut where the appends stop.
  const std::size_t room = kMaxReportBytes - kReportCutMarker.size();
  line.clear();
  if (append_escaped_for_terminal(line, prefix, room)) {
    append_escaped_for_terminal(line, what, room);
  }
  line += kReportCutMarker;
  return line;
}

void report(std::ostream& err, std::string_view prefix, std::string_view what) noexcept {
  try {
    err << report_line(prefix, what) << '\n';
  } catch (...) {
    // Nowhere left to say it; the caller's work goes on.
  }
}

}  // namespace kez
