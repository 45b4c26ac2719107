/*
 * Runs the build's own install step through the kez process runner and offers helpers to list the
 * installed tree and to rewrite the version in a plugin's manifest.
 */
#include "plugin_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "kez_process.hpp"

#if !defined(KEZ_CMAKE_COMMAND) || !defined(KEZ_BUILD_DIR)
#error "KEZ_CMAKE_COMMAND and KEZ_BUILD_DIR must be defined by the build"
#endif

namespace kez::testing {

void install_build(const std::filesystem::path& prefix, std::string_view component) {
  KezRun install;
  install.program = KEZ_CMAKE_COMMAND;
  install.args = {"--install", KEZ_BUILD_DIR, "--prefix", prefix.string()};
  // Without --component, cmake installs every component that is not excluded from a full install.
  if (!component.empty()) {
    install.args.insert(install.args.end(), {"--component", std::string(component)});
  }
  const KezResult installed = run_kez(install);
  // A failed ASSERT leaves only this function; the caller goes on unless it checks for a fatal
  // failure.
  ASSERT_EQ(installed.exit_code, 0) << installed.describe() << installed.out;
}

std::vector<std::string> installed_files(const std::filesystem::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      files.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  // Directory iteration has no specified order, so comparisons need the sort.
  std::ranges::sort(files);
  return files;
}

void set_manifest_version(const std::filesystem::path& plugin, std::string_view version) {
  const std::filesystem::path manifest = plugin / ".claude-plugin" / "plugin.json";
  // ordered_json keeps the manifest's key order; plain json would sort the keys on writing.
  auto json = nlohmann::ordered_json::parse(read_text(manifest));
  json["version"] = version;
  write_text(manifest, json.dump(2) + "\n");
}

}  // namespace kez::testing
