#include <unistd.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "cmd/hook_idle.hpp"
#include "cmd/version_remind.hpp"
#include "home/environment.hpp"
#include "home/running_version.hpp"
#include "sys/timed_input.hpp"

namespace {

// Every command-line mistake exits 2, whatever CLI11 would pick, so callers
// can tell usage errors from failed work (1).
constexpr int kUsageExitCode = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kez: keeps track of the plugin version the user last heard about"};
  app.set_version_flag("--version", std::string(kez::build_version()));
  app.require_subcommand(1);

  CLI::App* hook_idle = app.add_subcommand("hook-idle", "Stop hook: queue a version-change notice");
  // The host may pass arguments kez does not know; the hook must still run.
  hook_idle->allow_extras();

  std::string version_text;
  CLI::App* version_remind =
      app.add_subcommand("version-remind", "Record VERSION as the last version the user saw");
  version_remind->add_option("version", version_text, "A semver version, e.g. 1.10.9")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsageExitCode;
  }

  try {
    if (hook_idle->parsed()) {
      // A host that never closes stdin, or a terminal, must not hold the
      // hook forever; a late payload only costs this stop's check.
      kez::TimedFdStreambuf stdin_buffer(STDIN_FILENO, kez::kPayloadIdleTimeout,
                                         kez::kPayloadTotalTimeout);
      std::istream in(&stdin_buffer);
      return kez::run_hook_idle(kez::environment_from_process(), in, std::cerr);
    }
    return kez::run_version_remind(kez::environment_from_process().home, version_text, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "kez: error: " << e.what() << '\n';
    return 1;
  }
}
