/*
 * Tests the check a plugin must pass before release: manifest, changelog, hooks and the kez
 * program of each platform. Most tests work on contents held in memory: run_cases takes a passing
 * plugin, lets a case change something, and compares the full list of problems from check_release.
 * One test holds the changelog check against the scan that the notice uses, so the two cannot
 * drift apart. The last one runs the whole command on a temporary directory and reads its output
 * and exit code.
 */
#include "cmd/release_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "home/layout.hpp"
#include "test_support.hpp"
#include "text/changelog.hpp"
#include "text/executable_samples.hpp"

namespace kez {
namespace {

namespace fs = std::filesystem;
using namespace kez::testing;

// The table tests hand over file contents themselves, so this root just gives the paths in the
// expected messages their beginning.
const fs::path kRoot = "p";

std::string manifest_file() {
  return plugin_manifest_path(kRoot).string();
}
std::string changelog_file() {
  return changelog_path(kRoot).string();
}
// Spelled out by hand, unlike the two paths above, which come from the layout functions.
std::string hooks_file() {
  return (kRoot / "hooks" / "hooks.json").string();
}
// The program name has to be passed for Windows, where the expected file is kez.exe.
std::string kez_file(std::string_view platform, std::string_view program = "kez") {
  return (kRoot / "kez" / std::string(platform) / std::string(program)).string();
}

// The message already holds the path, because the check is expected to repeat it as it is. For a
// platform file it then adds the option, as in " (--platform macos-arm64)".
FileReadError missing(const std::string& path) {
  return {FileReadProblem::Missing, path + " does not exist"};
}

constexpr std::string_view kChangelog =
    "# Changelog\n"
    "\n"
    "## [1.2.0] - 2026-06-01\n"
    "\n"
    "- Something new.\n"
    "\n"
    "## [1.1.0] - 2026-05-04\n";

// The hooks as the README wires them, written out by hand: the check must
// agree with the documentation, not with its own table.
std::string hooks_json(std::string_view name = "kez-example", std::string_view stop = {}) {
  // The backslashes stay in the text, since this ends up inside a JSON string; once parsed, the
  // command holds plain double quotes, as wired() writes them.
  const std::string launcher = R"(\"${CLAUDE_PLUGIN_ROOT}/kez/launch\")";
  // One event's list with a single group and a single command. The command sets the arguments as
  // positional parameters and then sources the launcher in the same shell. The plugin's name
  // follows a "#", so the shell ignores it while the check can still read it.
  const auto group = [&](std::string_view args) {
    return R"([{"hooks":[{"type":"command","command":"set -- )" + std::string(args) + "; . " +
           launcher + " # " + std::string(name) + R"(","timeout":60}]}])";
  };
  // stop is raw JSON that replaces the whole Stop list, so a case can pass a malformed one. An
  // empty string keeps the documented hook; to get an event without hooks, pass "[]".
  return R"({"hooks":{"SessionStart":)" + group("perch") + R"(,"Stop":)" +
         (stop.empty() ? group("hook-idle") : std::string(stop)) + R"(,"UserPromptSubmit":)" +
         group("deliver") + R"(,"SessionEnd":)" + group("perch --end") + "}}";
}

// head holds the first bytes of the program, enough to tell its format and processor. executable
// is unset for a system that has no permission bits, which is not the same as false.
PlatformFile platform(std::string_view name, std::string head, std::optional<bool> executable) {
  return {.target = find_platform(name),
          .head = FileHead{.bytes = std::move(head), .executable = executable}};
}

// A plugin that passes: the sample's manifest and changelog, the hooks as
// documented, and a kez for Linux x86-64.
ReleaseFiles good_plugin() {
  // The parts depend on each other: version 1.2.0 has its dated heading in kChangelog, and the
  // name is the one that ends each hook command. Changing one part can therefore also raise
  // problems in another, as renaming the plugin does for all four hooks.
  return {.texts = {.root = kRoot,
                    .manifest = R"({"name":"kez-example","version":"1.2.0"})",
                    .changelog = std::string(kChangelog)},
          .hooks = hooks_json(),
          .platforms = {platform("linux-x86_64", elf_head(kElfX64), true)}};
}

// The lines for a kez hook that is missing, and for one wired another way.
std::string no_hook(std::string_view event, std::string_view args, std::string_view name) {
  // {h} is left in the text for expand() to replace, and the same goes for the helper below.
  return "{h}: no " + std::string(event) + " hook has the command: set -- " + std::string(args) +
         R"(; . "${CLAUDE_PLUGIN_ROOT}/kez/launch" # )" + std::string(name);
}
std::string unexpected_hook(std::string_view event, std::string_view command) {
  return "{h}: a " + std::string(event) +
         " hook runs kez in a way kez does not expect: " + std::string(command);
}

// The command the sample plugin wires for args.
std::string wired(std::string_view args) {
  // Must equal the command hooks_json() produces after JSON parsing, or cases that expect a hook
  // to be named as unexpected would fail.
  return "set -- " + std::string(args) + R"(; . "${CLAUDE_PLUGIN_ROOT}/kez/launch" # kez-example)";
}

struct Case {
  std::string name;
  // Gets a fresh passing plugin and may alter any part of it.
  std::function<void(ReleaseFiles&)> change;
  // The complete list in the order the check reports it; empty means the changed plugin must still
  // pass.
  std::vector<std::string> problems;  // {m}, {c}, {h} stand for the files' paths
};

std::string expand(std::string text) {
  for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{m}", manifest_file()},
                                   {"{c}", changelog_file()},
                                   {"{h}", hooks_file()}}) {
    // Replaces until the mark is gone, starting from the beginning each time. A path must not
    // contain its own mark, or this would never end.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), path);
    }
  }
  return text;
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over into the next one.
    ReleaseFiles files = good_plugin();
    c.change(files);
    std::vector<std::string> expected;
    for (const std::string& problem : c.problems) {
      expected.push_back(expand(problem));
    }
    // Comparing whole lists makes a missing, an additional or a reordered problem fail alike.
    EXPECT_EQ(check_release(files).problems, expected);
  }
}

// Stands for a manifest that was read, whatever it contains. One that could not be read is set as
// std::unexpected in the case itself.
void set_manifest(ReleaseFiles& files, std::string text) {
  files.texts.manifest = std::move(text);
}

void set_changelog(ReleaseFiles& files, std::string text) {
  files.texts.changelog = std::move(text);
}

TEST(release_check, passes_a_plugin_as_the_readme_lays_it_out) {
  const ReleaseVerdict verdict = check_release(good_plugin());
  EXPECT_EQ(verdict.problems, std::vector<std::string>{});
  EXPECT_EQ(verdict.name, "kez-example");
  EXPECT_EQ(verdict.version, v("1.2.0"));
}

TEST(release_check, names_each_manifest_mistake) {
  // The hook commands end with the plugin's name, so without a usable name there is nothing to
  // compare them with and this one line takes the place of all hook problems. A bad version does
  // not have that effect: the hooks are still checked.
  const std::string no_hooks_check =
      "{h}: not checked: its kez commands end with the manifest's \"name\"";
  // The "two parts" row also renames the plugin to x, which gives nine problems: one for the
  // version, four for the commands now missing, and four for the old commands that are no longer
  // expected. The missing ones follow the order SessionStart, Stop, UserPromptSubmit, SessionEnd;
  // the unexpected ones are sorted by event name. In the last row the problem holds a real line
  // break, because the JSON escape has been decoded.
  run_cases({
      {"no manifest",
       [](ReleaseFiles& f) { f.texts.manifest = std::unexpected(missing(manifest_file())); },
       {"{m} does not exist", no_hooks_check}},
      {"not JSON",
       [](ReleaseFiles& f) { set_manifest(f, "{\"name\":"); },
       {"{m} is not a JSON object", no_hooks_check}},
      {"no version",
       [](ReleaseFiles& f) { set_manifest(f, R"({"name":"kez-example"})"); },
       {"{m} has no \"version\""}},
      {"a v before the version",
       [](ReleaseFiles& f) { set_manifest(f, R"({"name":"kez-example","version":"v1.2.0"})"); },
       {"{m}: \"version\" \"v1.2.0\" is not a semantic version (MAJOR.MINOR.PATCH, as 1.2.0); "
        "drop the \"v\""}},
      {"two parts",
       [](ReleaseFiles& f) { set_manifest(f, R"({"name":"x","version":"1.2"})"); },
       {"{m}: \"version\" \"1.2\" is not a semantic version (MAJOR.MINOR.PATCH, as 1.2.0)",
        no_hook("SessionStart", "perch", "x"), no_hook("Stop", "hook-idle", "x"),
        no_hook("UserPromptSubmit", "deliver", "x"), no_hook("SessionEnd", "perch --end", "x"),
        unexpected_hook("SessionEnd", wired("perch --end")),
        unexpected_hook("SessionStart", wired("perch")),
        unexpected_hook("Stop", wired("hook-idle")),
        unexpected_hook("UserPromptSubmit", wired("deliver"))}},
      {"a number",
       [](ReleaseFiles& f) { set_manifest(f, R"({"name":"kez-example","version":1.2})"); },
       {"{m}: \"version\" is not a string: 1.2"}},
      {"no name",
       [](ReleaseFiles& f) { set_manifest(f, R"({"version":"1.2.0"})"); },
       {"{m} has no \"name\" string", no_hooks_check}},
      {"an empty name",
       [](ReleaseFiles& f) { set_manifest(f, R"({"name":"","version":"1.2.0"})"); },
       {"{m}: the \"name\" is empty", no_hooks_check}},
      {"a line break in the name",
       [](ReleaseFiles& f) { set_manifest(f, R"({"name":"a\nrm -rf ~","version":"1.2.0"})"); },
       {"{m}: the \"name\" \"a\nrm -rf ~\" holds a control character, which cannot end a hook "
        "command",
        no_hooks_check}},
  });
}

TEST(release_check, names_each_changelog_heading_kez_would_skip_or_read_without_a_date) {
  run_cases({
      {"no changelog",
       [](ReleaseFiles& f) { f.texts.changelog = std::unexpected(missing(changelog_file())); },
       {"{c} does not exist"}},
      {"no heading for the version",
       [](ReleaseFiles& f) { set_changelog(f, "# Changelog\n\n## [1.1.0] - 2026-05-04\n"); },
       {"{c}: no heading for 1.2.0, the manifest's version; kez reads \"## [1.2.0] - "
        "YYYY-MM-DD\""}},
      {"a v and a date in brackets",
       [](ReleaseFiles& f) {
         // One heading, two problems: it is skipped because of its form, and so 1.2.0 has no
         // heading either.
         set_changelog(f, "# Changelog\n\n## v1.2.0 (2026-06-01)\n\n## [1.1.0] - 2026-05-04\n");
       },
       {"{c}:3: kez skips \"## v1.2.0 (2026-06-01)\": a release heading reads \"## [VERSION] - "
        "YYYY-MM-DD\"",
        "{c}: no heading for 1.2.0, the manifest's version; kez reads \"## [1.2.0] - "
        "YYYY-MM-DD\""}},
      {"a version without a date, and one with a date of another form",
       [](ReleaseFiles& f) {
         // All three are recognised as headings of their versions and lack just a date in the
         // right form. That is why no line says that 1.2.0 has no heading.
         set_changelog(f, "## 1.2.0\n## [1.1.0] - 2026-5-4\n## [1.0.0] - 4 May 2026\n");
       },
       {"{c}:1: \"## 1.2.0\" gives 1.2.0 no date; kez reads \"## [1.2.0] - YYYY-MM-DD\"",
        "{c}:2: \"## [1.1.0] - 2026-5-4\" gives 1.1.0 no date; kez reads \"## [1.1.0] - "
        "YYYY-MM-DD\"",
        "{c}:3: \"## [1.0.0] - 4 May 2026\" gives 1.0.0 no date; kez reads \"## [1.0.0] - "
        "YYYY-MM-DD\""}},
      {"a date no calendar has",
       [](ReleaseFiles& f) {
         set_changelog(f, "## [1.2.0] - 2026-02-30\n## [1.1.0] - 2028-02-29\n");
       },
       {"{c}:1: \"## [1.2.0] - 2026-02-30\" gives 1.2.0 the date 2026-02-30, which no calendar "
        "has"}},
      {"a version twice, by precedence",
       [](ReleaseFiles& f) {
         // Build metadata does not count in precedence, so 1.2.0+build.7 is the same release as
         // 1.2.0. The message names the later heading as written and points back to the first.
         set_changelog(f, "## [1.2.0] - 2026-06-01\n\n## [1.2.0+build.7] - 2026-06-02\n");
       },
       {"{c}:3: a second heading for 1.2.0+build.7 (the first is on line 1); kez counts each as "
        "a release"}},
      {"headings that name no version are no releases",
       [](ReleaseFiles& f) {
         // The old version sits under three hashes, so it is not taken for a skipped release
         // heading, although a two-hash heading of that form would be.
         set_changelog(
             f, "## [Unreleased]\n\n## Notes\n\n### v1.0 (old)\n\n" + std::string(kChangelog));
       },
       {}},
      {"a byte-order mark and CRLF line ends",
       [](ReleaseFiles& f) {
         set_changelog(f, "\xEF\xBB\xBF# Changelog\r\n\r\n## [1.2.0] - 2026-06-01\r\n## 1.1.0\r\n");
       },
       {"{c}:4: \"## 1.1.0\" gives 1.1.0 no date; kez reads \"## [1.1.0] - YYYY-MM-DD\""}},
      {"a long skipped heading is cut",
       [](ReleaseFiles& f) {
         // The quoted heading is cut to 80 characters: "## v1.0.0 " takes 10 and 70 of the 100 x's
         // remain, followed by "...".
         set_changelog(f, std::string(kChangelog) + "## v1.0.0 " + std::string(100, 'x') + "\n");
       },
       {"{c}:8: kez skips \"## v1.0.0 " + std::string(70, 'x') +
        "...\": a release heading reads \"## [VERSION] - YYYY-MM-DD\""}},
  });
}

TEST(release_check, names_hooks_missing_or_wired_another_way) {
  // The command as it reads after JSON parsing, which is how the messages quote it.
  const std::string stop =
      R"(set -- hook-idle; . "${CLAUDE_PLUGIN_ROOT}/kez/launch" # kez-example)";
  run_cases({
      {"no hooks file",
       [](ReleaseFiles& f) { f.hooks = std::unexpected(missing(hooks_file())); },
       {"{h} does not exist"}},
      {"not JSON", [](ReleaseFiles& f) { f.hooks = "[]"; }, {"{h} is not a JSON object"}},
      {"no hooks object",
       [](ReleaseFiles& f) { f.hooks = R"({"hooks":[]})"; },
       {"{h} has no \"hooks\" object"}},
      {"no Stop hook",
       [](ReleaseFiles& f) { f.hooks = hooks_json("kez-example", "[]"); },
       {"{h}: no Stop hook has the command: " + stop}},
      {"a group without hooks, an event that is no list",
       [](ReleaseFiles& f) { f.hooks = hooks_json("kez-example", R"([{"matcher":""}])"); },
       {"{h}: \"hooks\".\"Stop\"[0] has no \"hooks\" list",
        "{h}: no Stop hook has the command: " + stop}},
      {"the commands without the plugin's name",
       [](ReleaseFiles& f) {
         // The command must match in full. Without the trailing name it does not count as the Stop
         // hook, yet it still runs kez, so it is reported both as missing and as unexpected.
         f.hooks = hooks_json(
             "kez-example",
             R"([{"hooks":[{"type":"command","command":"set -- hook-idle; . \"${CLAUDE_PLUGIN_ROOT}/kez/launch\""}]}])");
       },
       {"{h}: no Stop hook has the command: " + stop,
        "{h}: a Stop hook runs kez in a way kez does not expect: set -- hook-idle; . "
        "\"${CLAUDE_PLUGIN_ROOT}/kez/launch\""}},
      // It works, but starts a second shell on every hook.
      {"the launcher run as a program",
       [](ReleaseFiles& f) {
         f.hooks = hooks_json(
             "kez-example",
             R"([{"hooks":[{"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/kez/launch\" hook-idle # kez-example"}]}])");
       },
       {"{h}: no Stop hook has the command: " + stop,
        "{h}: a Stop hook runs kez in a way kez does not expect: "
        "\"${CLAUDE_PLUGIN_ROOT}/kez/launch\" hook-idle # kez-example"}},
      {"the old layout's bin/kez at the right event",
       [](ReleaseFiles& f) {
         // A command that runs kez from bin is still recognised as kez's, so it is named as
         // unexpected instead of being passed over like a foreign command.
         f.hooks = hooks_json(
             "kez-example",
             R"([{"hooks":[{"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/bin/kez\" hook-idle"}]}])");
       },
       {"{h}: no Stop hook has the command: " + stop,
        "{h}: a Stop hook runs kez in a way kez does not expect: "
        "\"${CLAUDE_PLUGIN_ROOT}/bin/kez\" hook-idle"}},
      {"kez's deliver at SessionStart is allowed; other commands are not kez's business",
       [](ReleaseFiles& f) {
         f.hooks = hooks_json(
             "kez-example",
             R"([{"hooks":[{"type":"command","command":"set -- hook-idle; . \"${CLAUDE_PLUGIN_ROOT}/kez/launch\" # kez-example"},{"type":"command","command":"echo done"}]}])");
         // hooks_json() can replace the Stop list alone, so other events are changed in the parsed
         // JSON and written back. Here deliver joins perch at SessionStart, which must raise no
         // problem.
         auto json = nlohmann::json::parse(*f.hooks);
         json["hooks"]["SessionStart"][0]["hooks"].push_back(
             {{"type", "command"},
              {"command",
               R"(set -- deliver; . "${CLAUDE_PLUGIN_ROOT}/kez/launch" # kez-example)"}});
         f.hooks = json.dump();
       },
       {}},
      {"kez's hook-idle at another event",
       [](ReleaseFiles& f) {
         // The command itself is right and the Stop hook is still in place, so the event is the
         // sole problem and no hook is named as missing.
         auto json = nlohmann::json::parse(*f.hooks);
         json["hooks"]["SubagentStop"] = nlohmann::json::parse(
             R"([{"hooks":[{"type":"command","command":"set -- hook-idle; . \"${CLAUDE_PLUGIN_ROOT}/kez/launch\" # kez-example"}]}])");
         f.hooks = json.dump();
       },
       {"{h}: a SubagentStop hook runs kez in a way kez does not expect: " + stop}},
  });
}

TEST(release_check, names_each_platform_whose_kez_is_missing_or_wrong) {
  // Makes a change that leaves the plugin with this one platform. The file is captured by value
  // because the returned function outlives the parameter.
  const auto only = [](PlatformFile file) {
    return [file = std::move(file)](ReleaseFiles& f) { f.platforms = {file}; };
  };
  // A universal file passes if one of its slices fits the platform. The permission bit counts
  // where it is known to be off and the platform is not Windows: false fails for linux-x86_64 but
  // not for windows-x86_64, and an unset value passes. These messages use kez_file() for their
  // paths, since expand() has no mark for them.
  run_cases({
      {"none declared",
       [](ReleaseFiles& f) { f.platforms.clear(); },
       {"no platform declared: name each platform the plugin ships kez for with --platform"}},
      {"missing",
       only({.target = find_platform("macos-arm64"),
             .head = std::unexpected(missing(kez_file("macos-arm64")))}),
       {kez_file("macos-arm64") + " does not exist (--platform macos-arm64)"}},
      {"not executable",
       only(platform("linux-x86_64", elf_head(kElfX64), false)),
       {kez_file("linux-x86_64") +
        " is not executable: its owner may not run it (chmod +x, and commit the mode)"}},
      {"no program",
       only(platform("linux-arm64", "#!/bin/sh\n", true)),
       {kez_file("linux-arm64") + " is no program: linux-arm64 needs an ELF program for arm64"}},
      {"another format",
       only(platform("linux-x86_64", macho_head(kCpuX64), true)),
       {kez_file("linux-x86_64") + " is a Mach-O program: linux-x86_64 needs ELF"}},
      {"another processor",
       only(platform("linux-arm64", elf_head(kElfX64), true)),
       {kez_file("linux-arm64") + " is a program for x86-64: linux-arm64 needs arm64"}},
      {"a library",
       only(platform("macos-x86_64", macho_head(kCpuX64, kMachODylib), true)),
       {kez_file("macos-x86_64") +
        " is a Mach-O file for x86-64 but not a program that runs (a library, an object file or "
        "a 32-bit build)"}},
      {"universal, with the wanted slice",
       only(platform("macos-arm64", universal_head({kCpuX64, kCpuArm64}), true)),
       {}},
      {"windows needs no permission bit",
       only(platform("windows-x86_64", pe_head(kPeAmd64), false)),
       {}},
      {"a system without permission bits",
       only(platform("linux-x86_64", elf_head(kElfX64), std::nullopt)),
       {}},
      {"windows, arm64 build",
       only(platform("windows-x86_64", pe_head(kPeArm64), std::nullopt)),
       {kez_file("windows-x86_64", "kez.exe") +
        " is a program for arm64: windows-x86_64 needs x86-64"}},
  });
}

TEST(release_check, the_dated_heading_it_finds_is_the_one_the_notice_reads) {
  // Whatever the check says of the manifest version's heading, the notice's
  // own scan of the same text agrees: dated where it finds a date, and not
  // where it names the heading as undated or missing.
  for (const std::string_view text :
       {kChangelog, std::string_view("## 1.2.0\n## [1.2.0] - 2026-06-01\n"),
        std::string_view("\xEF\xBB\xBF## [1.2.0] - 2026-06-01\n"),
        std::string_view("\xEF\xBB## [1.2.0] - 2026-06-01\n"),
        std::string_view("## [1.2.0] - 2026-06-01 [YANKED]\r\n"),
        std::string_view("x\n## [1.2.0]   -   2026-06-01\n"), std::string_view("## v1.2.0\n")}) {
    SCOPED_TRACE(text);
    const std::vector<std::string> problems = check_changelog(kRoot, std::string(text), v("1.2.0"));
    // The scan runs from 1.1.0 to 1.2.0, so to_date is the date it found for 1.2.0, the version
    // checked above.
    const bool dated_by_notice = scan_changelog(text, v("1.1.0"), v("1.2.0")).to_date.has_value();
    // In the second text 1.2.0 stands first without a date and then with one. The check reports
    // that, so the notice must find no date either and may not fall back on the second heading.
    EXPECT_EQ(problems.empty(), dated_by_notice) << ::testing::PrintToString(problems);
  }
}

TEST(release_check, says_every_problem_then_their_number_or_one_line_of_summary) {
  const TempDir dir;
  // Nothing but the manifest is written, so changelog, hooks and program are each reported as
  // missing. Its name is usable though its version is not, which is why the hooks file is still
  // looked for.
  write_text(plugin_manifest_path(dir.path()), R"({"name":"kez-example","version":"v1.2.0"})");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_release_check(dir.path(), {"linux-x86_64"}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  const std::string root = dir.path().string();
  // One prefixed line per problem, in the order manifest, changelog, hooks, platforms, and then
  // the count with the plugin's root. Everything goes to err; out stays empty.
  EXPECT_EQ(err.str(),
            "kez release-check: " + plugin_manifest_path(dir.path()).string() +
                ": \"version\" \"v1.2.0\" is not a semantic version (MAJOR.MINOR.PATCH, as "
                "1.2.0); drop the \"v\"\n"
                "kez release-check: " +
                changelog_path(dir.path()).string() +
                " does not exist\n"
                "kez release-check: " +
                (dir.path() / "hooks" / "hooks.json").string() +
                " does not exist\n"
                "kez release-check: " +
                (dir.path() / "kez" / "linux-x86_64" / "kez").string() +
                " does not exist (--platform linux-x86_64)\n"
                "kez release-check: 4 problems in the plugin at " +
                root + "\n");
}

}  // namespace
}  // namespace kez
