/*
 * Judges whether a plugin folder is fit to ship and words each fault as one line of text.
 * gather_release reads the files, check_release judges what was read, and run_release_check prints
 * the verdict and returns 0 or 1. The manifest is judged first because its name is part of the
 * hook commands check_hooks compares with, and its version is the one check_changelog looks for. A
 * read that failed travels on as an error value and becomes a problem, so one bad file does not
 * keep the others from being checked. An unknown platform name throws instead.
 */
#include "cmd/release_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include "cmd/report.hpp"
#include "home/changelog_file.hpp"
#include "home/layout.hpp"
#include "text/changelog.hpp"
#include "text/json.hpp"

namespace kez {
namespace {

// A manifest or hooks file is a few hundred bytes; this leaves a plugin
// author room for anything sensible.
constexpr std::size_t kMaxPluginJsonBytes = std::size_t{1024} * 1024;

// In the plugin root: the hooks the host runs.
constexpr std::string_view kHooksDirName = "hooks";
constexpr std::string_view kHooksName = "hooks.json";
// In the plugin root: the folder of the launcher and of one kez per platform.
constexpr std::string_view kKezDirName = "kez";

// Heading lines quoted in a finding are cut here, so one line stays one line
// a person reads.
constexpr std::size_t kMaxQuotedLineBytes = 80;

std::string shown(const std::filesystem::path& path) {
  return path.string();
}

std::filesystem::path hooks_path(const std::filesystem::path& root) {
  return root / kHooksDirName / kHooksName;
}

// The program's name comes from the target, since it differs by system: linux-arm64 gives
// kez/linux-arm64/kez under root, a Windows target ends in kez.exe.
std::filesystem::path platform_path(const std::filesystem::path& root,
                                    const PlatformTarget& target) {
  return root / kKezDirName / std::string(target.name) / std::string(target.program);
}

// The start of text, cut before a character that would not fit.
std::string cut_for_quote(std::string_view text) {
  if (text.size() <= kMaxQuotedLineBytes) {
    return std::string(text);
  }
  std::size_t end = kMaxQuotedLineBytes;
  // text[end] is the first byte left out. In UTF-8 a byte of the form 10xxxxxx continues a
  // character, so while it is one the cut would split that character. With a three-byte character
  // at bytes 79 to 81, end goes from 80 to 79 and the whole character is dropped. The early return
  // above guarantees that text[80] exists.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return std::string(text.substr(0, end)) + "...";
}

// ---- manifest ----

bool holds_control_character(std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed: without the cast, the bytes of a UTF-8 letter such as an accented
    // one would be negative, fall below 0x20 and be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

// Only for a value check_manifest has already refused: it words the problem and does not decide
// whether there is one.
std::string version_problem(const std::string& manifest, const nlohmann::json& value) {
  if (!value.is_string()) {
    return fmt::format("{}: \"version\" is not a string: {}", manifest,
                       cut_for_quote(value.dump()));
  }
  const std::string text = value.get<std::string>();
  std::string problem =
      fmt::format("{}: \"version\" \"{}\" is not a semantic version (MAJOR.MINOR.PATCH, as 1.2.0)",
                  manifest, cut_for_quote(text));
  // The hint is given only when dropping the letter is enough: "v1.2.0" gets it, while "vnext"
  // does not, because what follows the v is no version either.
  if ((text.starts_with('v') || text.starts_with('V')) && parse_semver(text.substr(1))) {
    problem += fmt::format("; drop the \"{}\"", text.front());
  }
  return problem;
}

// ---- changelog ----

constexpr std::string_view kHeadingForm = "## [VERSION] - YYYY-MM-DD";

// Whether a line kez skips was meant as a release's heading: it names
// something like a version ("v1.1.0", "1.1", "Version 2.0").
bool names_a_version(std::string_view line) {
  // Starting at 1 and stopping one short of the end gives each dot looked at a neighbour on both
  // sides. The bound is written i + 1 < size because size - 1 would wrap around for an empty line.
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line[i] == '.' && digit(line[i - 1]) && digit(line[i + 1])) {
      return true;
    }
  }
  return false;
}

// Reads the digits at fixed places and does not check them, so date must already have the form
// YYYY-MM-DD. The calendar decides the rest: 2024-02-29 passes, 2025-02-29 and 2025-13-01 do not.
bool is_calendar_date(std::string_view date) {
  const auto number = [&date](std::size_t at, std::size_t size) {
    int value = 0;
    for (const char c : date.substr(at, size)) {
      value = (value * 10) + (c - '0');
    }
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year{number(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  return day.ok();
}

std::string at_line(const std::string& file, std::uint64_t line) {
  return fmt::format("{}:{}", file, line);
}

// ---- hooks ----

// Every command hook in the file, by event, in order; what does not have the
// host's shape is said once.
struct HookCommands {
  std::vector<std::pair<std::string, std::string>> commands;  // event, command
  std::vector<std::string> problems;
};

// hooks must be a JSON object, which check_hooks makes sure of first. An event or group of the
// wrong shape adds a problem and is passed over, so the commands in the others are still
// collected.
HookCommands hook_commands(const std::string& file, const nlohmann::json& hooks) {
  HookCommands found;
  for (const auto& [event, groups] : hooks.items()) {
    if (!groups.is_array()) {
      found.problems.push_back(fmt::format("{}: \"hooks\".\"{}\" is not a list", file, event));
      continue;
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const nlohmann::json& group = groups[g];
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
        found.problems.push_back(
            fmt::format("{}: \"hooks\".\"{}\"[{}] has no \"hooks\" list", file, event, g));
        continue;
      }
      for (const nlohmann::json& hook : group["hooks"]) {
        // Hooks of another type, and command hooks without a command string, are left out
        // silently: neither can be one of the commands check_hooks looks for.
        if (string_member(hook, "type") == "command") {
          if (std::optional<std::string> command = string_member(hook, "command")) {
            found.commands.emplace_back(event, std::move(*command));
          }
        }
      }
    }
  }
  return found;
}

// A command that runs kez, in this layout or an older one.
bool runs_kez(std::string_view command) {
  return command.contains("/kez/launch") || command.contains("/bin/kez");
}

// ---- platforms ----

std::string_view format_name(ExecutableFormat format) {
  switch (format) {
    case ExecutableFormat::Elf:
      return "ELF";
    case ExecutableFormat::MachO:
      return "Mach-O";
    case ExecutableFormat::Pe:
      return "PE";
  }
  return "unknown";
}

std::string_view arch_name(ExecutableArch arch) {
  switch (arch) {
    case ExecutableArch::X64:
      return "x86-64";
    case ExecutableArch::Arm64:
      return "arm64";
    case ExecutableArch::Other:
      break;
  }
  return "another processor";
}

}  // namespace

// The shell's set -- makes the arguments the positional parameters, which the launcher, read into
// the same shell by the dot, then sees. What follows # is a comment to the shell and only marks
// the command as this plugin's. check_hooks compares the result byte for byte, so a changed space
// here makes every plugin's present wiring fail.
std::string kez_hook_command(const KezHook& hook, std::string_view plugin_name) {
  return fmt::format("set -- {}; . {} # {}", hook.arguments, kHookLauncher, plugin_name);
}

// Names must match exactly; an unknown one gives nullptr. The pointer leads into kPlatformTargets
// itself, so two lookups of one name give the same address, which gather_release uses to spot
// repeats.
const PlatformTarget* find_platform(std::string_view name) {
  for (const PlatformTarget& target : kPlatformTargets) {
    if (target.name == name) {
      return &target;
    }
  }
  return nullptr;
}

// Without with_manifest the manifest stays nullopt, meaning not asked for. That differs from a
// manifest that was asked for and could not be read, which holds the error and is reported.
PluginTexts read_plugin_texts(const std::filesystem::path& root, bool with_manifest) {
  PluginTexts texts{.root = root, .manifest = std::nullopt, .changelog = read_changelog_file(root)};
  if (with_manifest) {
    texts.manifest = read_file_bounded(plugin_manifest_path(root), kMaxPluginJsonBytes);
  }
  return texts;
}

// name and version are set only when they are valid, and each one left unset has a problem to
// explain it. run_release_check counts on that: no problems means both are there. A bad name does
// not stop the version from being checked.
ManifestCheck check_manifest(const std::filesystem::path& root, const FileText& manifest) {
  ManifestCheck check;
  if (!manifest) {
    check.problems.push_back(manifest.error().message);
    return check;
  }
  const std::string file = shown(plugin_manifest_path(root));
  const std::optional<nlohmann::json> json = parse_json_guarded(*manifest);
  if (!json || !json->is_object()) {
    check.problems.push_back(file + " is not a JSON object");
    return check;
  }
  if (const std::optional<std::string> name = string_member(*json, "name"); !name) {
    check.problems.push_back(file + " has no \"name\" string");
  } else if (name->empty()) {
    check.problems.push_back(file + ": the \"name\" is empty");
  } else if (holds_control_character(*name)) {
    // Hook commands end with the name as a comment: a line break in it would
    // make the rest a command.
    check.problems.push_back(
        fmt::format("{}: the \"name\" \"{}\" holds a control character, which cannot end a hook "
                    "command",
                    file, cut_for_quote(*name)));
  } else {
    check.name = *name;
  }
  if (!json->contains("version")) {
    // The member may be looked up only after contains has found it: on a const nlohmann::json,
    // operator[] with a missing key is undefined behaviour.
    check.problems.push_back(file + " has no \"version\"");
  } else if (const nlohmann::json& value = (*json)["version"];
             value.is_string() && parse_semver(value.get<std::string>())) {
    check.version = parse_semver(value.get<std::string>());
  } else {
    check.problems.push_back(version_problem(file, value));
  }
  return check;
}

// Judges every heading line in the file, not just the one for version. Without a version the
// headings are still checked, and only the search for the version's own heading is left out.
std::vector<std::string> check_changelog(const std::filesystem::path& root,
                                         const FileText& changelog,
                                         const std::optional<SemVer>& version) {
  if (!changelog) {
    return {changelog.error().message};
  }
  const std::string file = shown(changelog_path(root));
  std::vector<std::string> problems;
  // The first heading line of each version, by precedence as the notice
  // compares them.
  const auto by_precedence = [](const SemVer& a, const SemVer& b) {
    return compare_precedence(a, b) < 0;
  };
  // Keyed by precedence, so versions that differ only in build metadata share one entry: 1.2.0+b
  // after 1.2.0+a is reported as a second heading.
  std::map<SemVer, std::uint64_t, decltype(by_precedence)> first_lines(by_precedence);
  const auto first_line_of = [&first_lines](const SemVer& v) -> std::optional<std::uint64_t> {
    const auto found = first_lines.find(v);
    return found == first_lines.end() ? std::nullopt : std::optional(found->second);
  };
  for (const ChangelogHeadingLine& line : changelog_heading_lines(*changelog)) {
    const std::string where = at_line(file, line.number);
    // A CRLF file's lines end in '\r', which kez reads past too.
    std::string_view text = line.text;
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
    }
    const std::string quoted = cut_for_quote(text);
    if (!line.section) {
      // A skipped heading such as "## Unreleased" is ordinary and passes without a word; "##
      // v1.1.0" has a dot between digits, so it was probably meant as a release and is named.
      if (names_a_version(line.text)) {
        problems.push_back(fmt::format("{}: kez skips \"{}\": a release heading reads \"{}\"",
                                       where, quoted, kHeadingForm));
      }
      continue;
    }
    const ChangelogSection& section = *line.section;
    const std::string v = to_string(section.version);
    if (const std::optional<std::uint64_t> first = first_line_of(section.version)) {
      problems.push_back(fmt::format(
          "{}: a second heading for {} (the first is on line {}); kez counts each as a release",
          where, v, *first));
      // The first heading keeps its place in the map, so a third one is also told the first one's
      // line. The date of a repeated heading is not looked at.
      continue;
    }
    // Recorded before the date is judged: a heading with a bad date still counts as the version's
    // heading, so the search after the loop does not also call it missing.
    first_lines.emplace(section.version, line.number);
    if (!section.date) {
      problems.push_back(fmt::format(
          "{}: \"{}\" gives {} no date; kez reads \"## [{}] - YYYY-MM-DD\"", where, quoted, v, v));
    } else if (!is_calendar_date(*section.date)) {
      problems.push_back(fmt::format("{}: \"{}\" gives {} the date {}, which no calendar has",
                                     where, quoted, v, *section.date));
    }
  }
  // An unset version has its own problem from check_manifest when the manifest was judged, so
  // nothing is added here.
  if (version && !first_line_of(*version)) {
    const std::string v = to_string(*version);
    problems.push_back(fmt::format(
        "{}: no heading for {}, the manifest's version; kez reads \"## [{}] - YYYY-MM-DD\"", file,
        v, v));
  }
  return problems;
}

// A version passed in wins over the manifest's, which is used only when none is given. The
// manifest's problems are listed either way, ahead of the changelog's.
std::vector<std::string> check_plugin_texts(const PluginTexts& texts,
                                            const std::optional<SemVer>& version) {
  std::vector<std::string> problems;
  std::optional<SemVer> judged = version;
  if (texts.manifest) {
    ManifestCheck manifest = check_manifest(texts.root, *texts.manifest);
    problems = std::move(manifest.problems);
    if (!judged) {
      judged = std::move(manifest.version);
    }
  }
  for (std::string& problem : check_changelog(texts.root, texts.changelog, judged)) {
    problems.push_back(std::move(problem));
  }
  return problems;
}

// A file whose outer shape is wrong gets a single line, since nothing inside it can be judged.
// After that there are two passes: one for required commands that are absent, one for commands
// that run kez but match no known hook.
std::vector<std::string> check_hooks(const std::filesystem::path& root, const FileText& hooks,
                                     const std::optional<std::string>& plugin_name) {
  if (!hooks) {
    return {hooks.error().message};
  }
  const std::string file = shown(hooks_path(root));
  const std::optional<nlohmann::json> json = parse_json_guarded(*hooks);
  if (!json || !json->is_object()) {
    return {file + " is not a JSON object"};
  }
  if (!json->contains("hooks") || !(*json)["hooks"].is_object()) {
    return {file + " has no \"hooks\" object"};
  }
  if (!plugin_name) {
    return {file + ": not checked: its kez commands end with the manifest's \"name\""};
  }
  HookCommands found = hook_commands(file, (*json)["hooks"]);
  // Takes only the problems out of found; its commands stay in place for the lambda and the second
  // pass below.
  std::vector<std::string> problems = std::move(found.problems);
  const auto wired = [&found](std::string_view event, std::string_view command) {
    for (const auto& [at, text] : found.commands) {
      if (at == event && text == command) {
        return true;
      }
    }
    return false;
  };
  // A mistyped command shows up in both passes. A Stop hook that reads the launcher but lacks " #
  // NAME" is reported here as absent and below as unexpected, which shows the wanted text and the
  // present one.
  for (const KezHook& hook : kKezHooks) {
    const std::string command = kez_hook_command(hook, *plugin_name);
    // An entry that is not required may be absent without a problem; it still counts as expected
    // in the pass below.
    if (hook.required && !wired(hook.event, command)) {
      problems.push_back(
          fmt::format("{}: no {} hook has the command: {}", file, hook.event, command));
    }
  }
  for (const auto& [event, command] : found.commands) {
    // Commands that do not run kez are the plugin's own business and are not judged.
    if (!runs_kez(command)) {
      continue;
    }
    bool expected = false;
    for (const KezHook& hook : kKezHooks) {
      expected =
          expected || (hook.event == event && kez_hook_command(hook, *plugin_name) == command);
    }
    if (!expected) {
      problems.push_back(fmt::format("{}: a {} hook runs kez in a way kez does not expect: {}",
                                     file, event, cut_for_quote(command)));
    }
  }
  return problems;
}

// platform.target must not be null; gather_release adds only targets it has found. A file that
// could not be read gets one line naming the platform that asked for it.
std::vector<std::string> check_platform(const std::filesystem::path& root,
                                        const PlatformFile& platform) {
  const PlatformTarget& target = *platform.target;
  if (!platform.head) {
    return {fmt::format("{} (--platform {})", platform.head.error().message, target.name)};
  }
  const std::string file = shown(platform_path(root, target));
  std::vector<std::string> problems;
  // Does not end the check: a file with the wrong mode may also be the wrong program, and both are
  // worth knowing in one run.
  if (target.needs_execute_permission && platform.head->executable == false) {
    problems.push_back(fmt::format(
        "{} is not executable: its owner may not run it (chmod +x, and commit the mode)", file));
  }
  const std::optional<ExecutableKind> kind = identify_executable(platform.head->bytes, target.arch);
  // From the broadest mismatch to the narrowest, with one line at most. An x86-64 ELF file in the
  // macos-arm64 folder is reported for its format alone, as its processor says little until the
  // format is right.
  if (!kind) {
    problems.push_back(fmt::format("{} is no program: {} needs an {} program for {}", file,
                                   target.name, format_name(target.format),
                                   arch_name(target.arch)));
  } else if (kind->format != target.format) {
    problems.push_back(fmt::format("{} is a {} program: {} needs {}", file,
                                   format_name(kind->format), target.name,
                                   format_name(target.format)));
  } else if (kind->arch != target.arch) {
    problems.push_back(fmt::format("{} is a program for {}: {} needs {}", file,
                                   arch_name(kind->arch), target.name, arch_name(target.arch)));
  } else if (!kind->runnable) {
    problems.push_back(
        fmt::format("{} is a {} file for {} but not a program that runs (a "
                    "library, an object file or a 32-bit build)",
                    file, format_name(kind->format), arch_name(kind->arch)));
  }
  return problems;
}

ReleaseVerdict check_release(const ReleaseFiles& files) {
  ReleaseVerdict verdict;
  const std::filesystem::path& root = files.texts.root;
  if (files.texts.manifest) {
    // This pass is for the name and version only. Its problems are dropped, because
    // check_plugin_texts below judges the same manifest again and lists them; keeping both would
    // print each one twice.
    ManifestCheck manifest = check_manifest(root, *files.texts.manifest);
    verdict.name = std::move(manifest.name);
    verdict.version = std::move(manifest.version);
  }
  verdict.problems = check_plugin_texts(files.texts, std::nullopt);
  const auto add = [&verdict](std::vector<std::string> more) {
    for (std::string& problem : more) {
      verdict.problems.push_back(std::move(problem));
    }
  };
  add(check_hooks(root, files.hooks, verdict.name));
  // With no platform the loop below would find nothing wrong, and a plugin without any kez would
  // pass.
  if (files.platforms.empty()) {
    verdict.problems.emplace_back(
        "no platform declared: name each platform the plugin ships kez for with --platform");
  }
  for (const PlatformFile& platform : files.platforms) {
    add(check_platform(root, platform));
  }
  return verdict;
}

// Reads everything check_release needs, so that judging works on data alone. Throws
// std::invalid_argument for a name find_platform does not know; files that cannot be read do not
// throw here but are kept as errors to report.
ReleaseFiles gather_release(const std::filesystem::path& root,
                            const std::vector<std::string>& platforms) {
  ReleaseFiles files{.texts = read_plugin_texts(root, true),
                     .hooks = read_file_bounded(hooks_path(root), kMaxPluginJsonBytes),
                     .platforms = {}};
  for (const std::string& name : platforms) {
    const PlatformTarget* target = find_platform(name);
    if (target == nullptr) {
      throw std::invalid_argument("no platform called \"" + name + "\"");
    }
    // A platform given twice is read and judged once, so its problems are neither printed nor
    // counted twice.
    bool listed = false;
    for (const PlatformFile& platform : files.platforms) {
      listed = listed || platform.target == target;
    }
    if (!listed) {
      files.platforms.push_back(
          {.target = target,
           .head = read_file_head(platform_path(root, *target), kExecutableHeaderBytes)});
    }
  }
  return files;
}

int run_release_check(const std::filesystem::path& root, const std::vector<std::string>& platforms,
                      std::ostream& out, std::ostream& err) {
  const ReleaseVerdict verdict = check_release(gather_release(root, platforms));
  // An empty root makes the paths relative, so the current folder is read; the messages call it
  // "." rather than leave a gap.
  const std::string folder = root.empty() ? std::string(".") : shown(root);
  // A manifest without problems gives both.
  if (verdict.problems.empty() && verdict.name && verdict.version) {
    // Repeats are dropped here as in gather_release, keeping the order given, so the summary names
    // each platform once. The views point into platforms, which outlives them.
    std::vector<std::string_view> names;
    for (const std::string& name : platforms) {
      if (std::ranges::find(names, name) == names.end()) {
        names.emplace_back(name);
      }
    }
    out << report_line({}, fmt::format("{}: {} {} is ready: manifest, changelog, hooks and kez "
                                       "for {}",
                                       folder, *verdict.name, to_string(*verdict.version),
                                       fmt::join(names, ", ")))
        << '\n';
    return 0;
  }
  for (const std::string& problem : verdict.problems) {
    report(err, kReleaseCheckPrefix, problem);
  }
  // The total comes last, after the lines it counts, and is not part of the count: one problem
  // gives two lines on err.
  report(err, kReleaseCheckPrefix,
         fmt::format("{} problem{} in the plugin at {}", verdict.problems.size(),
                     verdict.problems.size() == 1 ? "" : "s", folder));
  return 1;
}

}  // namespace kez
