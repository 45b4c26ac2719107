#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sys/bounded_read.hpp"
#include "sys/file_head.hpp"
#include "text/executable_header.hpp"
#include "text/semver.hpp"

namespace kez {

/// Starts every line release-check writes on stderr.
inline constexpr std::string_view kReleaseCheckPrefix = "kez release-check: ";

/// A file's text as read, or why it could not be.
using FileText = std::expected<std::string, FileReadError>;

/// A platform a plugin may ship kez for, and what its kez must be.
struct PlatformTarget {
  std::string_view name;     ///< as --platform names it, and the folder under kez/
  std::string_view program;  ///< kez's file name in that folder
  ExecutableFormat format;
  ExecutableArch arch;
  bool needs_execute_permission;  ///< false where programs run by their name (Windows)
};

/// Every platform kez is built for, in the order they are listed.
inline constexpr std::array<PlatformTarget, 5> kPlatformTargets{{
    {"linux-x86_64", "kez", ExecutableFormat::Elf, ExecutableArch::X64, true},
    {"linux-arm64", "kez", ExecutableFormat::Elf, ExecutableArch::Arm64, true},
    {"macos-x86_64", "kez", ExecutableFormat::MachO, ExecutableArch::X64, true},
    {"macos-arm64", "kez", ExecutableFormat::MachO, ExecutableArch::Arm64, true},
    {"windows-x86_64", "kez.exe", ExecutableFormat::Pe, ExecutableArch::X64, false},
}};

/// A hook that runs kez, as the plugin wires it:
/// set -- <arguments>; . <launcher> # <plugin name>.
struct KezHook {
  std::string_view event;
  std::string_view arguments;
  bool required;  ///< false: allowed, not needed
};

/// The launcher, quoted so that a plugin folder with spaces stays one word. Hook commands read
/// it into the host's own shell (`.`), its arguments set before with `set --`: running it
/// instead would start a second shell on every hook, which costs about as much as kez.
inline constexpr std::string_view kHookLauncher = "\"${CLAUDE_PLUGIN_ROOT}/kez/launch\"";

/// The hooks a plugin wires to kez. A SessionStart deliver is left over from plugins that
/// handed notices over at the start of a session; it does no harm.
inline constexpr std::array<KezHook, 5> kKezHooks{{
    {"SessionStart", "perch", true},
    {"SessionStart", "deliver", false},
    {"Stop", "hook-idle", true},
    {"UserPromptSubmit", "deliver", true},
    {"SessionEnd", "perch --end", true},
}};

/// The command of hook in the plugin called plugin_name. The name at its end makes the command
/// the plugin's own: hosts that run one of several identical hook commands would otherwise run
/// one plugin's kez for all of them.
std::string kez_hook_command(const KezHook& hook, std::string_view plugin_name);

/// The platform called name; nullptr when there is none.
const PlatformTarget* find_platform(std::string_view name);

/// The plugin's manifest and changelog as read, the texts both status and release-check judge.
struct PluginTexts {
  std::filesystem::path root;        ///< as given; messages name files below it
  std::optional<FileText> manifest;  ///< nullopt: not read, nothing said about it
  FileText changelog;
};

/// Reads the plugin's changelog and, when with_manifest is set, its manifest, below root.
/// Never throws for what it finds.
PluginTexts read_plugin_texts(const std::filesystem::path& root, bool with_manifest);

/// What a manifest gives, and what is wrong with it.
struct ManifestCheck {
  std::optional<std::string> name;    ///< set when usable at the end of a hook command
  std::optional<SemVer> version;      ///< set when a valid semantic version
  std::vector<std::string> problems;  ///< one line each
};

/// Judges the manifest: a JSON object with a "name" string that can end a hook command and a
/// "version" string that is a semantic version as kez reads it.
ManifestCheck check_manifest(const std::filesystem::path& root, const FileText& manifest);

/// Judges the changelog as the notice reads it: a dated heading for version (when known), and
/// every line that looks like a release heading but that kez skips, reads without a date or
/// with one no calendar has, or reads twice for one version. One line each, with its number.
std::vector<std::string> check_changelog(const std::filesystem::path& root,
                                         const FileText& changelog,
                                         const std::optional<SemVer>& version);

/// The manifest's and the changelog's problems, as status shows them; the changelog is judged
/// for version, or for the manifest's when none is given.
std::vector<std::string> check_plugin_texts(const PluginTexts& texts,
                                            const std::optional<SemVer>& version);

/// One platform's kez as read.
struct PlatformFile {
  const PlatformTarget* target = nullptr;
  std::expected<FileHead, FileReadError> head;
};

/// Everything release-check judges, read once.
struct ReleaseFiles {
  PluginTexts texts;
  FileText hooks;
  std::vector<PlatformFile> platforms;
};

/// What release-check found: the plugin's name and version when the manifest gives them, and
/// every problem, one line each, in the order manifest, changelog, hooks, platforms.
struct ReleaseVerdict {
  std::optional<std::string> name;
  std::optional<SemVer> version;
  std::vector<std::string> problems;
};

/// Judges the hooks file: the hooks kKezHooks requires, each wired as
/// kez_hook_command makes it, and no other command of kez's launcher at any event.
std::vector<std::string> check_hooks(const std::filesystem::path& root, const FileText& hooks,
                                     const std::optional<std::string>& plugin_name);

/// Judges one platform's kez: a regular file its owner may run (where that applies) whose
/// header names the platform's format and processor.
std::vector<std::string> check_platform(const std::filesystem::path& root,
                                        const PlatformFile& platform);

/// Judges everything read; pure.
ReleaseVerdict check_release(const ReleaseFiles& files);

/// Reads what check_release judges, below root, for the named platforms (each a name of
/// kPlatformTargets; throws std::invalid_argument otherwise). Never throws for what it finds.
ReleaseFiles gather_release(const std::filesystem::path& root,
                            const std::vector<std::string>& platforms);

/// `kez release-check`: every problem one line on err, then their number, and 1; or, with
/// none, one line of summary on out, and 0.
int run_release_check(const std::filesystem::path& root, const std::vector<std::string>& platforms,
                      std::ostream& out, std::ostream& err);

}  // namespace kez
