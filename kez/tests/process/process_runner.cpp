/*
 * Formats a result for failure messages and runs a single program as a batch of one.
 */
#include "process_runner.hpp"

#include <sstream>

namespace kez::testing {

std::string ProcessResult::describe() const {
  std::ostringstream text;
  // Integer division drops the fraction: 1999 microseconds print as 1 ms.
  text << "exit " << exit_code << ", signal " << signal << (timed_out ? ", timed out" : "")
       << (output_left_open ? ", output left open" : "") << ", " << duration.count() / 1000
       << " ms, stdout " << out.size() << " bytes, stderr: " << err.substr(0, 2000);
  return text.str();
}

ProcessResult run_process(const ProcessRun& run) {
  return run_processes({run}).front();
}

}  // namespace kez::testing
