#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/deliver.hpp"
#include "cmd/help.hpp"
#include "cmd/hook_idle.hpp"
#include "cmd/perch.hpp"
#include "cmd/release_check.hpp"
#include "cmd/report.hpp"
#include "cmd/status.hpp"
#include "cmd/status_payload.hpp"
#include "cmd/version_remind.hpp"
#include "home/environment.hpp"
#include "home/running_version.hpp"
#include "sys/environment.hpp"
#include "sys/host_process.hpp"
#include "sys/spool_vfs.hpp"
#include "sys/std_streams.hpp"
#include "sys/timed_input.hpp"
#include "sys/utf8_path.hpp"

namespace {

// Every command-line mistake exits 2, whatever CLI11 would pick, so callers
// can tell usage errors from failed work (1).
constexpr int kUsageExitCode = 2;

// Starts lines about the command line itself, before any command runs.
constexpr std::string_view kGeneralPrefix = "kez: ";

// The Stop hook runs whatever the host appends to its command line: any
// argument, --help included, is ignored rather than allowed to print to
// stdout or end the run before its work. It never fails the host: 0 always.
int hook_idle_from_process() {
  return kez::run_reporting(std::cerr, kez::kHookIdlePrefix, 0, [] {
    // A host that never closes stdin, or a terminal, must not hold the
    // hook forever; a late payload only costs this stop's check.
    kez::TimedFdStreambuf stdin_buffer(kez::standard_input(), kez::kPayloadIdleTimeout,
                                       kez::kPayloadTotalTimeout);
    std::istream in(&stdin_buffer);
    kez::run_hook_idle(kez::environment_from_process(), in, std::cerr);
    return 0;
  });
}

// The session hooks' stdout goes to the host, which would take anything
// printed there as context for the session: like hook-idle they read their
// payload with the same bounds and ignore arguments they do not know,
// --help included. `kez perch --end` is the SessionEnd form.
int perch_from_process(int argc, char** argv) {
  kez::PerchAction action = kez::PerchAction::Register;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--end") {
      action = kez::PerchAction::End;
    }
  }
  return kez::run_reporting(std::cerr, kez::kPerchPrefix, 1, [&] {
    kez::TimedFdStreambuf stdin_buffer(kez::standard_input(), kez::kPayloadIdleTimeout,
                                       kez::kPayloadTotalTimeout);
    std::istream in(&stdin_buffer);
    return kez::run_perch(kez::environment_from_process(), action, kez::host_process_id(), in,
                          std::cerr);
  });
}

int deliver_from_process() {
  return kez::run_reporting(std::cerr, kez::kDeliverPrefix, 1, [] {
    kez::TimedFdStreambuf stdin_buffer(kez::standard_input(), kez::kPayloadIdleTimeout,
                                       kez::kPayloadTotalTimeout);
    std::istream in(&stdin_buffer);
    return kez::run_deliver(kez::environment_from_process(), in, std::cout, std::cerr);
  });
}

constexpr std::string_view kSubcommandNames =
    "hook-idle, perch, deliver, version-remind, status or release-check";

// CLI11 would only say that a subcommand is required; naming the ones there
// are answers the question.
std::optional<std::string> subcommand_mistake(CLI::App& app, int argc, char** argv) {
  if (argc < 2) {
    return std::string("a subcommand is required: ") + std::string(kSubcommandNames);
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
  return "unknown subcommand \"" + std::string(first) + "\"; expected " +
         std::string(kSubcommandNames);
}

// Every subcommand but hook-idle, through CLI11.
int run_command_line(int argc, char** argv) {
  CLI::App app{"kez: keeps track of the plugin version the user last heard about", "kez"};
  app.set_version_flag("--version", std::string(kez::build_version()));
  app.require_subcommand(1);
  app.footer(std::string(kez::kHelpDetails));
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return kez::report_line(kGeneralPrefix, std::string(e.what()) + " (see kez --help)") + "\n";
  });

  // Listed for `kez --help` only: main() runs the hook before parsing.
  app.add_subcommand("hook-idle",
                     "Stop hook: queue a version-change notice after an upgrade; ignores every "
                     "argument, never writes to stdout, always exits 0");

  app.add_subcommand("perch",
                     "SessionStart hook: register the session's perch and remove those of ended "
                     "sessions; with --end, the SessionEnd hook that removes it; never writes to "
                     "stdout");
  app.add_subcommand("deliver",
                     "UserPromptSubmit and SessionStart hook: hand the session's queued notices "
                     "to it as the host's JSON output, once; prints nothing when none is queued");

  std::string version_text;
  CLI::App* version_remind =
      app.add_subcommand("version-remind", "Record VERSION as the last version the user saw");
  version_remind->add_option("version", version_text, "A semver version, e.g. 1.10.9")->required();

  std::optional<std::string> session;
  bool json = false;
  CLI::App* status = app.add_subcommand(
      "status", "Show the home, the versions and what hook-idle would do; writes nothing");
  CLI::Option* session_option =
      status->add_option("--session", session, "The session whose notice perch to show");
  std::optional<std::string> payload_source;
  status
      ->add_option("--payload", payload_source,
                   "Take the session from a hook's JSON payload in FILE, or on stdin for -")
      ->excludes(session_option);
  status->add_flag("--json", json, "Print one JSON object instead of text");

  std::string plugin_root;
  std::vector<std::string> platforms;
  std::vector<std::string> platform_names;
  for (const kez::PlatformTarget& target : kez::kPlatformTargets) {
    platform_names.emplace_back(target.name);
  }
  CLI::App* release_check = app.add_subcommand(
      "release-check",
      "Check a plugin as it will ship: manifest, changelog, hooks and a kez per platform; for "
      "the plugin's CI");
  release_check->add_option("--plugin-root", plugin_root,
                            "The plugin's folder (default: the current folder)");
  release_check
      ->add_option("--platform", platforms, "A platform the plugin ships kez for; repeat for each")
      ->check(CLI::IsMember(platform_names));

  if (const std::optional<std::string> mistake = subcommand_mistake(app, argc, argv)) {
    kez::report(std::cerr, kGeneralPrefix, *mistake + " (see kez --help)");
    return kUsageExitCode;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsageExitCode;
  }

  if (status->parsed()) {
    return kez::run_reporting(std::cerr, kez::kStatusPrefix, 1, [&] {
      if (payload_source) {
        kez::TimedFdStreambuf stdin_buffer(kez::standard_input(), kez::kPayloadIdleTimeout,
                                           kez::kPayloadTotalTimeout);
        std::istream in(&stdin_buffer);
        session = kez::session_from_payload(*payload_source, in);
      }
      return kez::run_status(kez::environment_from_process(), session, json, std::cout);
    });
  }
  if (release_check->parsed()) {
    return kez::run_reporting(std::cerr, kez::kReleaseCheckPrefix, 1, [&] {
      return kez::run_release_check(kez::path_from_utf8(plugin_root), platforms, std::cout,
                                    std::cerr);
    });
  }
  return kez::run_reporting(std::cerr, kez::kVersionRemindPrefix, 1, [&] {
    kez::run_version_remind(kez::environment_from_process().home, version_text);
    return 0;
  });
}

// What a command printed counts only once it reached stdout: a full disk or
// a closed pipe makes `kez status > /dev/full` fail instead of exiting 0.
int with_stdout_checked(int code) {
  if (!std::cout.flush()) {
    const int error = errno;
    kez::report(std::cerr, "kez: ", std::string("cannot write to stdout: ") + std::strerror(error));
    return code == 0 ? 1 : code;
  }
  return code;
}

}  // namespace

int main(int argc_given, char** argv_given) {
  // UTF-8 whatever the system's code page, as every path inside kez is.
  std::vector<std::string> arguments = kez::program_arguments(argc_given, argv_given);
  std::vector<char*> argument_pointers;
  argument_pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) {
    argument_pointers.push_back(argument.data());
  }
  argument_pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = argument_pointers.data();

  const std::string_view first = argc >= 2 ? std::string_view(argv[1]) : std::string_view{};
  const bool is_hook = first == "hook-idle" || first == "perch" || first == "deliver";
  if (!kez::secure_standard_streams()) {
    // Doing nothing is safe; writing with a stream missing is not.
    return is_hook ? 0 : 1;
  }
  // The one process-wide setting kez makes, before anything opens a spool.
  if (kez::run_reporting(std::cerr, kGeneralPrefix, 1, [] {
        kez::route_sqlite_file_calls();
        return 0;
      }) != 0) {
    return is_hook ? 0 : 1;
  }
  if (first == "hook-idle") {
    return hook_idle_from_process();
  }
  if (first == "perch") {
    return perch_from_process(argc, argv);
  }
  if (first == "deliver") {
    // The host takes stdout only from a run that exited 0, and the notices
    // left the spool with the commit: once it is done nothing may stand
    // between it and the exit a kill could fall into (sanitizers' exit-time
    // checks included).
    const int code = deliver_from_process();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  }
  // Only building the command line itself can fail here, out of memory most
  // likely: each command reports its own failures.
  return kez::run_reporting(std::cerr, kGeneralPrefix, 1,
                            [&] { return with_stdout_checked(run_command_line(argc, argv)); });
}
