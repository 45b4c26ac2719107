// kez release-check over a plugin laid out as an author ships it: the
// sample plugin with a kez for Linux x86-64. It passes as it is, and each
// release mistake makes it fail, naming the mistake.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "../text/executable_samples.hpp"
#include "kez_process.hpp"
#include "plugin_install.hpp"

#ifndef KEZ_SAMPLE_PLUGIN
#error "KEZ_SAMPLE_PLUGIN must be defined by the build"
#endif

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// Every hook as the README wires them, for a plugin called {name}.
std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  // The search resumes after the inserted text, so a replacement that contains the mark is not
  // replaced again. With "{v} and {v}" and "1.2.0", the first match is at 0, the search resumes at
  // 5 and the second match is at 10. The mark must not be empty: an empty one matches at every
  // position and the loop would not end.
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

// The sample plugin copied, with a kez for Linux x86-64 whose header says so.
class ShippedPlugin {
 public:
  ShippedPlugin() {
    fs::copy(KEZ_SAMPLE_PLUGIN, root(), fs::copy_options::recursive);
    // Inside this constructor the local variable hides the method of the same name, hence the
    // this->. Name and version are read here, before a test spoils the copy, so name() and
    // version() keep the sample's values even after a case rewrites or breaks the manifest.
    const auto manifest = nlohmann::json::parse(read_text(this->manifest()));
    name_ = manifest.at("name").get<std::string>();
    version_ = manifest.at("version").get<std::string>();
    write_text(kez("linux-x86_64"), elf_head(kElfX64) + "rest of the program");
    // Adds the owner's execute bit to whatever mode the file was written with; the check reports a
    // kez its owner may not run.
    fs::permissions(kez("linux-x86_64"), fs::perms::owner_exec, fs::perm_options::add);
  }

  // The space in the folder's name makes each test also show that paths with spaces get through
  // arguments, environment and messages whole.
  fs::path root() const { return dir_.path() / "my plugin"; }
  fs::path manifest() const { return root() / ".claude-plugin" / "plugin.json"; }
  fs::path changelog() const { return root() / "CHANGELOG.md"; }
  fs::path hooks() const { return root() / "hooks" / "hooks.json"; }
  fs::path kez(std::string_view platform) const {
    return root() / "kez" / std::string(platform) / "kez";
  }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  // The changelog's text with the line that starts with `from` replaced.
  void replace_heading(std::string_view from, std::string_view to) const {
    // Replaces from the first match up to the newline, which stays. The number of lines is thus
    // unchanged, and a line number taken before the call still holds after it. The heading must
    // end in a newline, or the last substr throws. A failed ASSERT_NE returns from this method
    // alone; the calling test goes on with the changelog untouched.
    const std::string text = read_text(changelog());
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    write_text(changelog(),
               text.substr(0, at) + std::string(to) + text.substr(text.find('\n', at)));
  }
  // The number of the changelog's line that starts with `start`.
  std::size_t line_of(std::string_view start) const {
    const std::string text = read_text(changelog());
    // The newline put before the text ties the match to the start of a line, so the very first
    // line of the file cannot be found. 0 means no such line, as real numbers start at 1.
    const std::size_t at = text.find(std::string("\n") + std::string(start));
    if (at == std::string::npos) {
      return 0;
    }
    return static_cast<std::size_t>(
               std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at + 1), '\n')) +
           1;
  }

 private:
  TempDir dir_;
  std::string name_;
  std::string version_;
};

// The lines for a kez hook that is missing, and for one wired another way.
std::string no_hook(std::string_view event, std::string_view args, std::string_view name) {
  // The {h} stays in the text for the test's loop to fill in, and callers pass "{n}" as the name
  // for the same reason. The raw string keeps the quotes and ${CLAUDE_PLUGIN_ROOT} literally, as
  // the hook's command has them.
  return "{h}: no " + std::string(event) + " hook has the command: set -- " + std::string(args) +
         R"(; . "${CLAUDE_PLUGIN_ROOT}/kez/launch" # )" + std::string(name);
}
std::string unexpected_hook(std::string_view event, std::string_view command) {
  return "{h}: a " + std::string(event) +
         " hook runs kez in a way kez does not expect: " + std::string(command);
}

// Each platform becomes its own --platform pair: two names give seven arguments in all. The list
// is taken by value so that its strings can be moved from.
KezRun release_check(const ShippedPlugin& plugin, std::vector<std::string> platforms) {
  KezRun run;
  run.args = {"release-check", "--plugin-root", plugin.root().string()};
  for (std::string& name : platforms) {
    run.args.insert(run.args.end(), {"--platform", std::move(name)});
  }
  return run;
}

TEST(release_check_process, passes_the_sample_plugin_with_its_kez) {
  const ShippedPlugin plugin;
  const KezResult result = run_kez(release_check(plugin, {"linux-x86_64"}));
  EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, plugin.root().string() + ": " + plugin.name() + " " + plugin.version() +
                            " is ready: manifest, changelog, hooks and kez for linux-x86_64\n");

  // Without --plugin-root it checks the folder it runs in.
  KezRun here;
  here.args = {"release-check", "--platform", "linux-x86_64"};
  here.working_directory = plugin.root();
  const KezResult in_root = run_kez(here);
  EXPECT_EQ(in_root.exit_code, 0) << in_root.describe() << in_root.err;
  // With no root given, the report names the folder as "." and not by its full path.
  EXPECT_EQ(in_root.out, ".: " + plugin.name() + " " + plugin.version() +
                             " is ready: manifest, changelog, hooks and kez for linux-x86_64\n");
}

// Each case spoils a fresh copy in one way and compares the whole of standard error, so an extra,
// missing or reordered problem fails it too.
TEST(release_check_process, fails_for_each_release_mistake_and_names_it) {
  struct Case {
    std::string name;
    std::function<void(const ShippedPlugin&)> mistake;
    std::vector<std::string> platforms;
    // What follows the command's prefix on each line; {m}, {c}, {h}, {k}
    // stand for the manifest, changelog, hooks and Linux x86-64 kez's paths,
    // {v} for the sample's version, {n} for its name.
    std::vector<std::string> problems;
  };
  // Turns a manifest's text into a mistake that overwrites the whole file. The text moves into the
  // returned lambda, which outlives this call; {n} is filled in when the mistake runs, since the
  // name is known only from the copied plugin.
  const auto manifest = [](std::string text) {
    return [text = std::move(text)](const ShippedPlugin& p) {
      write_text(p.manifest(), replaced(text, "{n}", p.name()));
    };
  };
  // The backslashes belong to the JSON, which needs them around quotes in a string; once parsed
  // the command has plain quotes, which is how the expected message shows it.
  const std::string old_hooks = R"({"hooks":{"Stop":[{"hooks":[
      {"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/bin/kez\" hook-idle"}]}]}})";
  const std::vector<Case> cases = {
      {"a v before the version",
       manifest(R"({"name":"{n}","version":"v1.2.0"})"),
       {"linux-x86_64"},
       {"{m}: \"version\" \"v1.2.0\" is not a semantic version (MAJOR.MINOR.PATCH, as 1.2.0); "
        "drop the \"v\""}},
      {"no version", manifest(R"({"name":"{n}"})"), {"linux-x86_64"}, {"{m} has no \"version\""}},
      {"a version that is a number",
       manifest(R"({"name":"{n}","version":1.2})"),
       {"linux-x86_64"},
       {"{m}: \"version\" is not a string: 1.2"}},
      {"no changelog",
       [](const ShippedPlugin& p) { fs::remove(p.changelog()); },
       {"linux-x86_64"},
       {"{c} does not exist"}},
      {"no heading for a new version",
       manifest(R"({"name":"{n}","version":"9.0.0"})"),
       {"linux-x86_64"},
       {"{c}: no heading for 9.0.0, the manifest's version; kez reads \"## [9.0.0] - "
        "YYYY-MM-DD\""}},
      {"the version's heading in a form kez skips",
       [](const ShippedPlugin& p) {
         // One edit, two problems: the skipped line is reported, and since it does not count as a
         // heading, the version has none.
         p.replace_heading("## [" + p.version() + "]", "## v" + p.version() + " (2026-06-01)");
       },
       {"linux-x86_64"},
       {"{c}:{line}: kez skips \"## v{v} (2026-06-01)\": a release heading reads \"## "
        "[VERSION] - YYYY-MM-DD\"",
        "{c}: no heading for {v}, the manifest's version; kez reads \"## [{v}] - "
        "YYYY-MM-DD\""}},
      {"the version's heading without a date",
       [](const ShippedPlugin& p) {
         // Unlike the form with a v, this line does count as the version's heading, so the missing
         // date is the single problem.
         p.replace_heading("## [" + p.version() + "]", "## " + p.version());
       },
       {"linux-x86_64"},
       {"{c}:{line}: \"## {v}\" gives {v} no date; kez reads \"## [{v}] - YYYY-MM-DD\""}},
      {"no Stop hook",
       [](const ShippedPlugin& p) {
         // Edits the parsed JSON rather than writing new hooks, so the other events stay wired and
         // Stop alone is reported.
         auto hooks = nlohmann::json::parse(read_text(p.hooks()));
         hooks["hooks"].erase("Stop");
         write_text(p.hooks(), hooks.dump());
       },
       {"linux-x86_64"},
       {no_hook("Stop", "hook-idle", "{n}")}},
      {"hooks in the old layout, the same in every plugin",
       [old_hooks](const ShippedPlugin& p) { write_text(p.hooks(), old_hooks); },
       {"linux-x86_64"},
       {no_hook("SessionStart", "perch", "{n}"), no_hook("Stop", "hook-idle", "{n}"),
        no_hook("UserPromptSubmit", "deliver", "{n}"), no_hook("SessionEnd", "perch --end", "{n}"),
        unexpected_hook("Stop", R"("${CLAUDE_PLUGIN_ROOT}/bin/kez" hook-idle)")}},
      {"no kez for a declared platform",
       [](const ShippedPlugin&) {},
       {"linux-x86_64", "macos-arm64"},
       {"{r}/kez/macos-arm64/kez does not exist (--platform macos-arm64)"}},
      {"kez removed",
       [](const ShippedPlugin& p) { fs::remove(p.kez("linux-x86_64")); },
       {"linux-x86_64"},
       {"{k} does not exist (--platform linux-x86_64)"}},
      {"kez not executable",
       [](const ShippedPlugin& p) {
         fs::permissions(p.kez("linux-x86_64"), fs::perms::owner_exec, fs::perm_options::remove);
       },
       {"linux-x86_64"},
       {"{k} is not executable: its owner may not run it (chmod +x, and commit the mode)"}},
      {"the arm64 kez in the x86-64 folder",
       [](const ShippedPlugin& p) { write_text(p.kez("linux-x86_64"), elf_head(kElfAarch64)); },
       {"linux-x86_64"},
       {"{k} is a program for arm64: linux-x86_64 needs x86-64"}},
      {"the launcher copied in place of kez",
       [](const ShippedPlugin& p) {
         write_text(p.kez("linux-x86_64"), "#!/bin/sh\nexec kez \"$@\"\n");
       },
       {"linux-x86_64"},
       {"{k} is no program: linux-x86_64 needs an ELF program for x86-64"}},
      {"kez a symlink",
       [](const ShippedPlugin& p) {
         // The link leads to the same program with its mode intact, so being a symlink is all that
         // is wrong with it.
         fs::rename(p.kez("linux-x86_64"), p.root() / "real-kez");
         fs::create_symlink(p.root() / "real-kez", p.kez("linux-x86_64"));
       },
       {"linux-x86_64"},
       {"cannot read {k}: a symlink, which kez does not follow (--platform linux-x86_64)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShippedPlugin plugin;
    // Taken before the mistake, which may rewrite the heading this looks for.
    const std::size_t line = plugin.line_of("## [" + plugin.version() + "]");
    c.mistake(plugin);
    std::string expected;
    for (const std::string& problem : c.problems) {
      std::string text = problem;
      // The marks are filled in one after another over the same text; a mark missing from this
      // list would stay in the expected output as written.
      for (const auto& [mark, value] : std::vector<std::pair<std::string, std::string>>{
               {"{m}", plugin.manifest().string()},
               {"{c}", plugin.changelog().string()},
               {"{h}", plugin.hooks().string()},
               {"{k}", plugin.kez("linux-x86_64").string()},
               {"{r}", plugin.root().string()},
               {"{v}", plugin.version()},
               {"{n}", plugin.name()},
               {"{line}", std::to_string(line)}}) {
        text = replaced(text, mark, value);
      }
      expected += "kez release-check: " + text + "\n";
    }
    // The closing line counts the case's problems, "1 problem" but "2 problems", so a new case
    // needs one entry for each line it expects.
    expected += "kez release-check: " + std::to_string(c.problems.size()) + " problem" +
                (c.problems.size() == 1 ? "" : "s") + " in the plugin at " +
                plugin.root().string() + "\n";

    const KezResult result = run_kez(release_check(plugin, c.platforms));
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
  }
}

// One unknown platform beside a known one is enough to refuse the run. Exit code 2 sets a bad
// command line apart from the 1 of a plugin with problems. Just the start of the message is
// compared, leaving the list of known platforms free to change.
TEST(release_check_process, refuses_a_platform_it_does_not_know) {
  const ShippedPlugin plugin;
  const KezResult result = run_kez(release_check(plugin, {"linux-x86_64", "solaris-sparc"}));
  EXPECT_EQ(result.exit_code, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("kez: --platform: solaris-sparc not in {")) << result.err;
}

// Here the plugin's root comes from the environment instead of an option, and the problems are
// information: status still exits with 0.
TEST(release_check_process, status_names_the_same_problems_for_the_author) {
  const ShippedPlugin plugin;
  const std::size_t line = plugin.line_of("## [" + plugin.version() + "]");
  plugin.replace_heading("## [" + plugin.version() + "]", "## v" + plugin.version());
  KezRun status;
  status.args = {"status"};
  // The data folder lies inside the temporary copy and goes away with it.
  status.env = {{"QMB_HOME", (plugin.root() / "data").string()},
                {"CLAUDE_PLUGIN_ROOT", plugin.root().string()}};
  const KezResult result = run_kez(status);
  EXPECT_EQ(result.exit_code, 0) << result.describe() << result.err;
  const std::string c = plugin.changelog().string();
  const std::string& v = plugin.version();
  // Looks for this passage anywhere in the output, since status may print other things around it;
  // within the passage the order and indentation must match exactly.
  EXPECT_TRUE(result.out.contains(
      "running version: " + v + " (from " + plugin.manifest().string() + ")\n" +
      "plugin problems: 2\n" + "  " + c + ":" + std::to_string(line) + ": kez skips \"## v" + v +
      "\": a release heading reads \"## [VERSION] - YYYY-MM-DD\"\n" + "  " + c +
      ": no heading for " + v + ", the manifest's version; kez reads \"## [" + v +
      "] - YYYY-MM-DD\"\n"))
      << result.out;

  // The environment set above is kept, so the JSON form reports on the same spoiled plugin and
  // must list the same number of problems.
  status.args = {"status", "--json"};
  const auto json = nlohmann::json::parse(run_kez(status).out);
  EXPECT_EQ(json["plugin_problems"].size(), 2u);
}

}  // namespace
}  // namespace kez::testing
