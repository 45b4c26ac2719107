// The suite's self-check: runs the built suite against deliberately broken
// kez programs and judges its verdicts.
//
// Each row makes a private directory, copies the suite there and, next to it
// under the name `kez`, the stand-in fault_kez, which runs the real kez and
// then breaks the one thing SUITE_CHECK_FAULT names. The suite copy runs from
// the source root with its own TMPDIR, writes a GoogleTest JSON report, and
// the row checks that exactly the expected scenarios failed, each with the
// expected message, that every other scenario passed, and that the suite left
// nothing in its TMPDIR.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faults.hpp"
#include "process_runner.hpp"
#include "stand_in.hpp"
#include "suite_check_protocol.hpp"

#if !defined(SUITE_PATH) || !defined(SHORT_BOUND_SUITE_PATH) || !defined(FAULT_KEZ_PATH) || \
    !defined(SOURCE_ROOT)
#error "the build must define SUITE_PATH, SHORT_BOUND_SUITE_PATH, FAULT_KEZ_PATH and SOURCE_ROOT"
#endif

namespace suite_check {

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

}  // namespace suite_check

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using suite_check::Context;
using suite_check::ExpectedFailure;
using suite_check::Fault;
using suite_check::read_file;
using suite_check::scenarios;

constexpr auto kSuiteRunBound = 45s;

std::string shorten(std::string_view text) {
  constexpr std::size_t kLimit = 600;
  if (text.size() <= kLimit)
    return std::string(text);
  return std::string(text.substr(0, kLimit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

/// The bytes of a text from GoogleTest's JSON report. GoogleTest 1.12 writes
/// every byte from 0x80 up as its own escape "\u00XX", so the parsed text
/// holds one code point below U+0100 per original byte; this turns each back
/// into its byte. Nothing when a code point is out of that range.
std::optional<std::string> report_bytes(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes += static_cast<char>(lead);
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[++i]);
      bytes += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

/// A private directory, removed with everything in it at the end of the row.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "suite_check-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(name);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored))
        ::chmod(it->path().c_str(), S_IRWXU);
    }
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all);
}

/// Runs the suite copy in `context.dir` from the source root, with its output captured.
kez::testing::ProcessResult run_suite(const Fault& fault, const Context& context) {
  kez::testing::ProcessRun run;
  run.program = (context.dir / "version_changelog").string();
  run.args = {"--gtest_filter=" + (fault.only_scenario.empty()
                                       ? std::string("version_changelog.*")
                                       : "version_changelog." + fault.only_scenario),
              "--gtest_output=json:" + (context.dir / "report.json").string()};
  // The check's environment without anything that could steer GoogleTest, the
  // stand-in or the running version, then the row's settings.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || text.starts_with("GTEST_") ||
        text.starts_with("SUITE_CHECK_") || text.starts_with("TMPDIR=") ||
        text.starts_with("QMB_OVERRIDE_PKG_VERSION="))
      continue;
    run.env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  run.env[suite_check::kFaultVariable] = fault.name;
  run.env[suite_check::kOutputDirVariable] = context.output.string();
  run.env["TMPDIR"] = context.tmpdir.string();
  for (const auto& [name, value] : fault.env)
    run.env[name] = value;
  run.working_directory = SOURCE_ROOT;
  run.timeout = kSuiteRunBound;
  if (fault.open_files_limit != 0)
    run.open_files_limit = fault.open_files_limit;
  return kez::testing::run_process(run);
}

/// The fault's expected failures by scenario, with this row's paths and the
/// flood texts written in.
std::map<std::string, ExpectedFailure> expected_failures(const Fault& fault,
                                                         const Context& context) {
  const auto fill_in = [&](std::string text) {
    suite_check::replace_all(text, "{tmpdir}", context.tmpdir.string());
    suite_check::replace_all(text, "{kez}", (context.dir / "kez").string());
    // A message quotes a flood by its first and last parts only.
    for (const int stream : {1, 2}) {
      const std::string name = stream == 1 ? "{stdout flood}" : "{stderr flood}";
      if (!text.contains(name))
        continue;
      const std::string flood = suite_check::flood_text(stream);
      const std::size_t part = suite_check::kQuotedPartBytes;
      suite_check::replace_all(text, name,
                               flood.substr(0, part) + "[... " +
                                   std::to_string(flood.size() - (2 * part)) +
                                   " bytes left out ...]" + flood.substr(flood.size() - part));
    }
    return text;
  };
  std::map<std::string, ExpectedFailure> expected;
  for (const ExpectedFailure& failure : fault.failures) {
    ExpectedFailure filled{failure.scenario, failure.exact, fill_in(failure.text),
                           fill_in(failure.suffix)};
    if (failure.scenario != suite_check::kEveryScenario) {
      expected.emplace(failure.scenario, std::move(filled));
      continue;
    }
    for (const std::string& scenario : scenarios())
      expected.emplace(scenario, filled);
  }
  return expected;
}

class SuiteCheck : public testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    // Processes the stand-in orphans come to this one, which can then tell
    // whether they are gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
};

TEST_P(SuiteCheck, Verdicts) {
  const Fault& fault = GetParam();
  const TempDir dir;
  Context context{.dir = dir.path(), .tmpdir = dir.path() / "tmp", .output = dir.path() / "output"};
  fs::create_directory(context.tmpdir);
  fs::create_directory(context.output);
  copy_program(fault.suite == suite_check::Suite::Normal ? SUITE_PATH : SHORT_BOUND_SUITE_PATH,
               dir.path() / "version_changelog");
  if (fault.with_kez)
    copy_program(FAULT_KEZ_PATH, dir.path() / "kez");

  const kez::testing::ProcessResult run = run_suite(fault, context);
  context.suite_pid = run.pid;
  RecordProperty("suite_seconds",
                 std::to_string(std::chrono::duration<double>(run.duration).count()));

  context.suite_stdout = run.out;
  context.suite_stderr = run.err;
  const std::map<std::string, ExpectedFailure> expected = expected_failures(fault, context);
  SCOPED_TRACE("suite stderr: " + shorten(context.suite_stderr));
  ASSERT_FALSE(run.timed_out) << "the suite did not finish within " << kSuiteRunBound.count()
                              << " s; killed";
  ASSERT_EQ(run.signal, 0) << "the suite died";
  EXPECT_EQ(run.exit_code, expected.empty() ? 0 : 1)
      << "suite stdout: " << shorten(context.suite_stdout);
  EXPECT_FALSE(run.output_left_open)
      << "something the suite started held its output after it ended";

  // The report: every selected scenario ran, and only those.
  const nlohmann::json report =
      nlohmann::json::parse(read_file(dir.path() / "report.json").value_or(""));
  std::map<std::string, nlohmann::json> tests;
  for (const auto& suite : report.at("testsuites")) {
    ASSERT_EQ(suite.at("name"), "version_changelog");
    for (const auto& test : suite.at("testsuite"))
      tests.emplace(test.at("name").get<std::string>(), test);
  }
  std::vector<std::string> selected;
  for (const auto& entry : tests)
    selected.push_back(entry.first);
  EXPECT_EQ(selected, fault.only_scenario.empty() ? scenarios()
                                                  : std::vector<std::string>{fault.only_scenario});
  for (const auto& entry : expected)
    EXPECT_TRUE(tests.contains(entry.first)) << entry.first << " was expected to fail";

  for (const auto& [name, test] : tests) {
    SCOPED_TRACE("scenario " + name);
    EXPECT_EQ(test.value("result", ""), "COMPLETED");
    const nlohmann::json failures = test.value("failures", nlohmann::json::array());
    const auto want = expected.find(name);
    if (want == expected.end()) {
      EXPECT_TRUE(failures.empty()) << "must pass; failed with " << shorten(failures.dump());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u) << "must fail once; report: " << shorten(test.dump());
    // GoogleTest writes "<file>:<line>\nFailed\n<message>"; the place is the
    // scenario's declaration.
    const std::optional<std::string> decoded =
        report_bytes(failures[0].at("failure").get<std::string>());
    if (!decoded)
      FAIL() << "failure text not in GoogleTest's byte-escaped form";
    const std::string& text = *decoded;
    const std::string header = test.at("file").get<std::string>() + ":" +
                               std::to_string(test.at("line").get<int>()) + "\nFailed\n";
    ASSERT_TRUE(text.starts_with(header)) << "failure text: " << shorten(text);
    const std::string message = text.substr(header.size());
    if (want->second.exact) {
      EXPECT_TRUE(message == want->second.text) << "message:\n"
                                                << shorten(message) << "\nexpected:\n"
                                                << shorten(want->second.text);
    } else {
      EXPECT_TRUE(message.starts_with(want->second.text) &&
                  message.size() >= want->second.text.size() + want->second.suffix.size() &&
                  message.ends_with(want->second.suffix))
          << "message:\n"
          << shorten(message) << "\nexpected to start with:\n"
          << want->second.text << "\nand end with:\n"
          << want->second.suffix;
    }
  }

  // Each failed scenario, and only a failed one, leaves its failure context
  // on stderr, naming it.
  std::size_t contexts = 0;
  for (std::size_t at = context.suite_stderr.find(suite_check::kContextHeader);
       at != std::string::npos;
       at = context.suite_stderr.find(suite_check::kContextHeader, at + 1)) {
    ++contexts;
  }
  EXPECT_EQ(contexts, expected.size()) << "failure contexts on stderr";
  for (const auto& entry : expected) {
    EXPECT_TRUE(context.suite_stderr.contains("(scenario " + entry.first + " at "))
        << "no failure context names " << entry.first;
  }

  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(context.tmpdir))
    leftovers.push_back(entry.path().string());
  EXPECT_TRUE(leftovers.empty()) << "the suite left " << testing::PrintToString(leftovers);

  if (fault.check)
    fault.check(context);

  // Anything else the stand-in orphaned and that ended here is reaped.
  int ignored = 0;
  while (::waitpid(-1, &ignored, WNOHANG) > 0) {
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SuiteCheck, testing::ValuesIn(suite_check::faults()),
                         [](const testing::TestParamInfo<Fault>& row) { return row.param.name; });

TEST(StandIn, RefusesAnUnknownFault) {
  kez::testing::ProcessRun run;
  run.program = FAULT_KEZ_PATH;
  run.args = {"hook-idle"};
  run.env[suite_check::kFaultVariable] = "no_such_fault";
  const kez::testing::ProcessResult result = kez::testing::run_process(run);
  EXPECT_EQ(result.err, "fault_kez: unknown SUITE_CHECK_FAULT no_such_fault\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 125) << result.describe();
}

}  // namespace
