/*
 * Runs run_deliver on a temporary home with a registered perch and a real spool. Session queues
 * bodies, feeds in a hook payload as stdin and counts what the spool still holds. The tests pin
 * down when a message leaves the spool: after it has been written to the output, but not when the
 * write fails or the event is refused.
 */
#include "cmd/deliver.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/report.hpp"
#include "home/perch_registry.hpp"
#include "home/spool.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_spool;
using kez::testing::TempDir;

// A stream whose every write fails, as stdout does on a full disk or a
// reader that went away.
class RefusingBuf : public std::streambuf {
 protected:
  // A stream buffer takes single characters through overflow and runs of characters through
  // xsputn, so both must refuse for the stream to fail however the output is written.
  int_type overflow(int_type /*c*/) override { return traits_type::eof(); }
  std::streamsize xsputn(const char* /*s*/, std::streamsize /*n*/) override { return 0; }
};

struct Session {
  Session() {
    env.home = root.path();
    const DirFd home = DirFd::open_path(root.path(), false);
    const DirFd kezery = home.open_or_create_dir("kezery");
    // The directory name comes from the registration, so the path is built from the returned value
    // rather than assumed.
    perch = root.path() / "kezery" /
            register_session_perch(kezery, "s-1", kez::testing::own_process_id());
  }
  void queue(std::string_view body) const {
    const DirFd home = DirFd::open_path(root.path(), false);
    enqueue_message(home, *home.open_dir("kezery")->open_dir(perch.filename().string()),
                    kVersionChangeSender, body);
  }
  std::size_t queued() const { return read_spool(perch / "spool.db").size(); }

  int deliver(std::string_view event, std::ostream& out, std::string_view session = "s-1") {
    // The values are pasted into the JSON without escaping, so event and session must not contain
    // quotes or backslashes.
    std::istringstream in(R"({"session_id":")" + std::string(session) + R"(","hook_event_name":")" +
                          std::string(event) + R"(","prompt":"hello"})");
    // Clearing first lets a test that delivers several times see the messages of the latest call
    // alone.
    err.str("");
    // As main runs it: failures reach stderr through the one reporting wrapper.
    return run_reporting(err, kDeliverPrefix, 1, [&] { return run_deliver(env, in, out, err); });
  }

  TempDir root;
  HookEnvironment env;
  std::filesystem::path perch;
  std::ostringstream err;
};

TEST(deliver, hands_queued_blocks_over_once) {
  Session s;
  s.queue("<first/>");
  s.queue("<second/>");
  std::ostringstream out;
  EXPECT_EQ(s.deliver("UserPromptSubmit", out), 0);
  // Bodies come out in queue order with a blank line between them. In the raw string, \n\n is the
  // JSON escape; the real newline that ends the output is the separate literal.
  EXPECT_EQ(out.str(), R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit",)"
                       R"("additionalContext":"<first/>\n\n<second/>"}})"
                       "\n");
  EXPECT_EQ(s.err.str(), "");
  EXPECT_EQ(s.queued(), 0u);

  std::ostringstream again;
  EXPECT_EQ(s.deliver("UserPromptSubmit", again), 0);
  EXPECT_EQ(again.str(), "");
}

TEST(deliver, prints_nothing_when_nothing_reaches_this_session) {
  // These are a registered session with an empty spool, an id that no perch has, and an empty id.
  // Each counts as success, with exit code 0 and no output.
  for (const std::string_view session : {"s-1", "another-session", ""}) {
    Session s;
    std::ostringstream out;
    EXPECT_EQ(s.deliver("SessionStart", out, session), 0) << session;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(s.err.str(), "");
  }
}

TEST(deliver, keeps_the_notices_when_stdout_cannot_take_them) {
  Session s;
  s.queue("<notice/>");
  RefusingBuf refusing;
  std::ostream out(&refusing);
  EXPECT_EQ(s.deliver("UserPromptSubmit", out), 1);
  EXPECT_EQ(s.err.str(),
            "kez deliver: cannot write to stdout; the queued messages stay in the spool\n");
  // The message must survive the failed write, so that a later delivery can still hand it over.
  EXPECT_EQ(s.queued(), 1u);
}

TEST(deliver, answers_only_events_that_take_context) {
  Session s;
  s.queue("<notice/>");
  std::ostringstream out;
  // A refused event exits with 1 and writes nothing to the output, and the notice stays queued for
  // an event that does take context.
  EXPECT_EQ(s.deliver("Stop", out), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(s.err.str(),
            "kez deliver: the payload's hook_event_name \"Stop\" is not UserPromptSubmit or "
            "SessionStart; nothing delivered\n");
  EXPECT_EQ(s.queued(), 1u);
}

}  // namespace
}  // namespace kez
