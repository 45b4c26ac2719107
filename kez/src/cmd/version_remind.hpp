#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

/// Starts every line version-remind writes on stderr.
inline constexpr std::string_view kVersionRemindPrefix = "kez version-remind: ";

/// Records version_text as the last seen version. Throws std::runtime_error when it is not a
/// valid version or there is no home, and std::system_error when it cannot be recorded.
void run_version_remind(const std::optional<std::filesystem::path>& product_home,
                        std::string_view version_text);

}  // namespace kez
