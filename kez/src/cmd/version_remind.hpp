#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kez {

/// Records version_text as the last seen version; 0 on success, 1 (with a stderr line) otherwise.
int run_version_remind(const std::optional<std::filesystem::path>& product_home,
                       std::string_view version_text, std::ostream& err);

}  // namespace kez
