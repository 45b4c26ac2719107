#pragma once

// What the host tests do to a plugin before they play the host: install this
// build, look at what came out, and release a new version.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kez::testing {

/// Installs this build into prefix with `cmake --install`, only component when one is named,
/// as a packager or a plugin author would; fails the test when it cannot.
void install_build(const std::filesystem::path& prefix, std::string_view component = {});

/// Regular files under root, relative to it, sorted.
std::vector<std::string> installed_files(const std::filesystem::path& root);

/// Gives the plugin's manifest a new version, as a release does.
void set_manifest_version(const std::filesystem::path& plugin, std::string_view version);

}  // namespace kez::testing
