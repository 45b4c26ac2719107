// Problems are said where they happen: one stderr line naming the file, and
// a failed write to stdout is a failed command.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

// kez with args, its stdout sent where `redirect` says, through sh.
KezRun redirected(const KezHome& h, const std::string& args, const std::string& redirect) {
  // A shell is needed because the runner only offers a pipe, a closed descriptor or a broken pipe
  // as stdout, not a device file.
  KezRun run;
  run.program = "/bin/sh";
  // The quotes keep a binary path with spaces in one piece, while args stays unquoted so that
  // "status --json" splits into two arguments.
  run.args = {"-c", std::string("\"") + KEZ_BINARY + "\" " + args + " " + redirect};
  run.env = {{"HOME", h.root().string()}, {"QMB_HOME", h.home().string()}};
  return run;
}

TEST(problems_said, every_command_fails_when_stdout_cannot_take_its_output) {
  const KezHome h;
  for (const std::string args : {"status", "status --json", "--help", "--version"}) {
    // Every write to /dev/full fails with ENOSPC, which gives the error text expected below. Only
    // stdout is redirected, so stderr still reaches the runner's pipe.
    const KezResult full = run_kez(redirected(h, args, "> /dev/full"));
    EXPECT_EQ(full.exit_code, 1) << args << ": " << full.describe();
    EXPECT_EQ(full.err, "kez: cannot write to stdout: No space left on device\n") << args;
    // The counter-check: the same command succeeds when stdout takes its output, so the exit code
    // 1 above comes from the failed write.
    EXPECT_EQ(run_kez(redirected(h, args, "> /dev/null")).exit_code, 0) << args;
  }
}

TEST(problems_said, status_takes_the_session_from_the_hooks_payload) {
  const KezHome h;
  h.add_perch("p", "from-payload");
  write_text(h.root() / "payload.json", payload("from-payload"));
  KezRun from_file;
  from_file.args = {"status", "--payload", (h.root() / "payload.json").string()};
  from_file.env = {{"HOME", h.root().string()}, {"QMB_HOME", h.home().string()}};
  // Copied while only the file's path differs, so both runs share one environment and must give
  // the same answer.
  KezRun from_stdin = from_file;
  from_stdin.args = {"status", "--payload", "-"};
  from_stdin.input = payload("from-payload");
  for (const KezRun& run : {from_file, from_stdin}) {
    const KezResult result = run_kez(run);
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    // Looks for this one line and leaves the rest of the status output open.
    EXPECT_TRUE(result.out.contains("notice perch for session \"from-payload\": p\n"))
        << result.out;
  }

  // Nothing creates nowhere.json, so opening it fails and the message must carry both the path and
  // the system's reason.
  KezRun missing = from_file;
  missing.args = {"status", "--payload", (h.root() / "nowhere.json").string()};
  const KezResult unreadable = run_kez(missing);
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err, "kez status: cannot read the payload " +
                                (h.root() / "nowhere.json").string() +
                                ": No such file or directory\n");
}

TEST(problems_said, hook_idle_names_a_missing_changelog_and_a_manifest_without_version) {
  // One broken plugin per case, with the file that the single stderr line must name and the text
  // that follows its path.
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: no plugin.json at all
    // False removes the changelog that KezHome's constructor wrote.
    bool changelog;
    bool about_manifest;  // the line names plugin.json, else CHANGELOG.md
    std::string problem;
  };
  // Without a version of the plugin's own nothing is recorded: kez never
  // takes the version it was built as for the plugin's.
  for (const Case& c : std::vector<Case>{
           {"no changelog", R"({"version":"1.10.10"})", false, false,
            " does not exist; the notice goes out without it"},
           {"no version", R"({"name":"x"})", true, true, " has no \"version\" string"},
           {"not json", "{", true, true, " is not a JSON object"},
           {"no manifest", std::nullopt, true, true, " does not exist"},
       }) {
    SCOPED_TRACE(c.name);
    const KezHome h;
    h.add_perch("p", "s");
    h.record(kOldVersion);
    const std::filesystem::path manifest = h.plugin() / ".claude-plugin" / "plugin.json";
    const std::filesystem::path changelog = h.plugin() / "CHANGELOG.md";
    // KezHome writes no manifest itself, so leaving this out is enough for the case without one.
    if (c.manifest) {
      write_text(manifest, *c.manifest);
    }
    if (!c.changelog) {
      std::filesystem::remove(changelog);
    }
    KezRun run = h.hook_idle("s", kNewVersion);
    // hook_idle sets this override; with it in place the version would not have to come from
    // plugin.json, and the manifest cases would test nothing.
    run.env.erase("QMB_OVERRIDE_PKG_VERSION");
    const KezResult result = run_kez(run);
    // The hook reports its problem on stderr and still exits 0, unlike the status command above,
    // which exits 1.
    EXPECT_EQ(result.exit_code, 0);
    // A manifest problem stops the notice, hence the "nothing" prefix; a missing changelog only
    // leaves the notice without its text. The "no manifest" case thus expects "kez hook-idle:
    // nothing: no running version: ", the manifest's path and " does not exist".
    const std::string said = c.about_manifest ? "nothing: no running version: " : "";
    EXPECT_EQ(result.err, "kez hook-idle: " + said +
                              (c.about_manifest ? manifest : changelog).string() + c.problem +
                              "\n");
  }
}

}  // namespace
}  // namespace kez::testing
