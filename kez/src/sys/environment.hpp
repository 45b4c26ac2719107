#pragma once

#include <string>

namespace kez {

/// The value of the environment variable name as UTF-8, or empty when it is unset. A backend
/// whose system keeps the environment in another encoding converts it (Windows: read with the
/// wide call, so that a value outside the ANSI code page survives).
std::string environment_variable(const char* name);

/// The user's home folder as the environment gives it, as UTF-8: HOME, and on Windows, where
/// HOME is often unset, USERPROFILE after it; empty when there is none.
std::string user_home_folder();

}  // namespace kez
