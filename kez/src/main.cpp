#include <unistd.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/help.hpp"
#include "cmd/hook_idle.hpp"
#include "cmd/status.hpp"
#include "cmd/version_remind.hpp"
#include "home/environment.hpp"
#include "home/running_version.hpp"
#include "sys/timed_input.hpp"
#include "text/escape.hpp"

namespace {

// Every command-line mistake exits 2, whatever CLI11 would pick, so callers
// can tell usage errors from failed work (1).
constexpr int kUsageExitCode = 2;

constexpr std::string_view kSubcommandNames = "hook-idle, version-remind or status";

// CLI11 would only say that a subcommand is required; naming the ones there
// are answers the question.
std::optional<std::string> subcommand_mistake(CLI::App& app, int argc, char** argv) {
  if (argc < 2) {
    return std::string("kez: a subcommand is required: ") + std::string(kSubcommandNames);
  }
  const std::string_view first = argv[1];
  if (first.starts_with('-')) {
    return std::nullopt;
  }
  for (const CLI::App* subcommand : app.get_subcommands({})) {
    if (subcommand->get_name() == first) {
      return std::nullopt;
    }
  }
  return "kez: unknown subcommand \"" + kez::escape_control_chars(first) + "\"; expected " +
         std::string(kSubcommandNames);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kez: keeps track of the plugin version the user last heard about", "kez"};
  app.set_version_flag("--version", std::string(kez::build_version()));
  app.require_subcommand(1);
  app.footer(std::string(kez::kHelpDetails));

  CLI::App* hook_idle = app.add_subcommand(
      "hook-idle", "Stop hook: reads the payload on stdin, announces an upgrade once");
  // The host may pass arguments kez does not know; the hook must still run.
  hook_idle->allow_extras();

  std::string version_text;
  CLI::App* version_remind =
      app.add_subcommand("version-remind", "Record VERSION as the last version the user saw");
  version_remind->add_option("version", version_text, "A semver version, e.g. 1.10.9")->required();

  std::optional<std::string> session;
  bool json = false;
  CLI::App* status = app.add_subcommand(
      "status", "Show the home, the versions and what hook-idle would do; writes nothing");
  status->add_option("--session", session, "The session whose notice perch to show");
  status->add_flag("--json", json, "Print one JSON object instead of text");

  if (const std::optional<std::string> mistake = subcommand_mistake(app, argc, argv)) {
    std::cerr << *mistake << "\nRun with --help for more information.\n";
    return kUsageExitCode;
  }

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
    if (status->parsed()) {
      return kez::run_status(kez::environment_from_process(), session, json, std::cout, std::cerr);
    }
    return kez::run_version_remind(kez::environment_from_process().home, version_text, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "kez: error: " << e.what() << '\n';
    return 1;
  }
}
