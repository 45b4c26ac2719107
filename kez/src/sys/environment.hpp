// OS seam: included by kez, implemented in sys/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kez {

/// The value of the environment variable name as UTF-8, or empty when it is unset. A backend
/// whose system keeps the environment in another encoding converts it (Windows: read with the
/// wide call, so that a value outside the ANSI code page survives).
std::string environment_variable(const char* name);

/// The user's home folder as the environment gives it, as UTF-8: HOME, and on Windows, where
/// HOME is often unset, USERPROFILE after it; empty when there is none.
std::string user_home_folder();

/// The variables user_home_folder() reads, in the order it reads them, for messages that must
/// name them.
std::vector<std::string_view> user_home_variables();

/// The program's arguments as UTF-8, the program's name first: argv as it came on POSIX, where
/// arguments are bytes; on Windows taken from the wide command line, since the C runtime's argv
/// is in the ANSI code page and loses a path it cannot hold (falling back to argv when the
/// system cannot split the line).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kez
