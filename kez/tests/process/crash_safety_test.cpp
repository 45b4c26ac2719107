#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <iostream>
#include <memory>
#include <random>

#include "../platform_support.hpp"
#include "home/spool.hpp"
#include "kez_home.hpp"
#include "text/notice_block.hpp"
#include "text/sentinel.hpp"

namespace kez::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSeed = 20260517;
constexpr int kKillRuns = 250;

// Only upgrades are announced, so every run moves one patch release up.
std::string next_version(std::string_view version) {
  SemVer next = v(version);
  ++next.patch;
  return to_string(next);
}

std::size_t rows_in(const std::filesystem::path& spool) {
  return read_spool(spool).size();
}

// Temp files a writer leaves behind when it dies between creating and renaming them.
std::vector<std::string> sentinel_debris(const std::filesystem::path& home) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".last-seen-version.json.")) {
      names.push_back(name);
    }
  }
  return names;
}

// Each run asks kez to move the sentinel to the next version and is killed
// at a random moment, from before main() to after exit. Whatever the moment,
// the sentinel is the old or the new document and the spool is sound; and
// the sentinel only ever moves once the notice is in the spool.
TEST(crash_safety, sigkill_at_any_moment_never_tears_state_or_loses_a_notice) {
  KezHome home;
  home.add_perch("perch", "session");
  const auto spool = home.spool("perch");

  // Calibrate the kill window on this machine and build: a few undisturbed
  // runs, each queuing one notice.
  home.record(kOldVersion);
  std::vector<std::chrono::microseconds> durations;
  for (int i = 0; i < 5; ++i) {
    const std::string before = classify_sentinel(read_text(home.sentinel())).version;
    const KezResult result = run_kez(home.hook_idle("session", next_version(before)));
    ASSERT_TRUE(kept_hook_promises(result));
    durations.push_back(result.duration);
  }
  std::ranges::sort(durations);
  const auto window = durations[durations.size() / 2] * 5 / 4;

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<std::int64_t> delay(0, window.count());
  int killed = 0;
  int advanced = 0;
  int repeated = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < kKillRuns; ++run) {
    SCOPED_TRACE(fmt::format("seed {}, run {}", kSeed, run));
    const std::string before = classify_sentinel(read_text(home.sentinel())).version;
    const std::size_t rows_before = rows_in(spool);
    KezRun kez = home.hook_idle("session", next_version(before));
    kez.kill_after = std::chrono::microseconds(delay(random));

    const KezResult result = run_kez(kez);

    ASSERT_FALSE(result.timed_out) << result.describe();
    EXPECT_EQ(result.out, "");
    killed += result.signal == kKillSignal ? 1 : 0;
    const std::string sentinel = read_text(home.sentinel());
    ASSERT_TRUE(sentinel == recorded(before) || sentinel == recorded(next_version(before)))
        << "torn sentinel: " << sentinel;
    ASSERT_EQ(spool_integrity(spool), "ok");
    const std::size_t rows_after = rows_in(spool);
    ASSERT_GE(rows_after, rows_before) << "a queued notice disappeared";
    if (sentinel != recorded(before)) {
      ASSERT_GT(rows_after, rows_before) << "the sentinel moved without a notice queued";
      ++advanced;
    } else if (rows_after > rows_before) {
      ++repeated;  // killed between enqueue and rename: the next run queues it again
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // A last undisturbed run clears what killed writers left behind.
  const std::string before = classify_sentinel(read_text(home.sentinel())).version;
  EXPECT_TRUE(kept_hook_promises(run_kez(home.hook_idle("session", next_version(before)))));
  EXPECT_EQ(sentinel_debris(home.home()), std::vector<std::string>{});
  EXPECT_GT(killed, 0);

  std::cout << fmt::format(
      "crash_safety: seed {}, {} runs, {} killed, {} advanced the sentinel, {} notices repeated, "
      "{} rows in the spool, kill window {} us, {} ms\n",
      kSeed, kKillRuns, killed, advanced, repeated, rows_in(spool), window.count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Holds an exclusive transaction on a spool for as long as it lives.
class SpoolHolder {
 public:
  explicit SpoolHolder(const std::filesystem::path& db_path)
      : db_(open_database(db_path, SQLITE_OPEN_READWRITE)) {
    if (sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_.get()));
    }
  }

 private:
  Database db_;
};

// A notice that cannot be queued must leave the sentinel where it was, or
// the user would never hear of the update.
TEST(crash_safety, a_notice_that_cannot_be_queued_leaves_the_sentinel_behind) {
  enum class Blocker { NotADatabase, ReadOnly, Locked };
  struct Case {
    std::string name;
    Blocker blocker;
    std::string why;  // the end of kez's one line
  };
  const Case cases[] = {
      {"spool.db is not a database", Blocker::NotADatabase,
       "cannot start a spool transaction: file is not a database"},
      {"spool.db is read-only", Blocker::ReadOnly,
       "cannot enqueue spool message: attempt to write a readonly database"},
      {"spool.db is locked past the busy timeout", Blocker::Locked,
       "cannot start a spool transaction: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("perch", "session");
    home.record(kOldVersion);
    const auto spool = home.spool("perch");
    KezRun kez = home.hook_idle("session", kNewVersion);
    std::optional<SpoolHolder> holder;
    if (c.blocker == Blocker::NotADatabase) {
      write_text(spool, "this is a text file, not an SQLite database\n");
    } else {
      home.queue("perch", "earlier", "a message queued before this stop");
    }
    const std::string spool_before = read_text(spool);
    if (c.blocker == Blocker::ReadOnly) {
#ifdef _WIN32
      if (!read_only_binds_this_user()) {
        std::cout << "crash_safety: " << c.name << ": left out: read-only files bind no one here\n";
        continue;
      }
#endif
      hand_to_unprivileged_user(home.root());
      std::filesystem::permissions(spool, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
      kez.unprivileged = true;
    }
    if (c.blocker == Blocker::Locked) {
      holder.emplace(spool);
    }

    const KezResult result = run_kez(kez);
    holder.reset();

    EXPECT_TRUE(kept_hook_promises(result));
    EXPECT_EQ(result.err, "kez hook-idle: cannot queue the version-change notice: " + c.why + "\n");
    EXPECT_EQ(read_text(home.sentinel()), recorded(kOldVersion));
    EXPECT_EQ(read_text(spool), spool_before);
    EXPECT_EQ(sentinel_debris(home.home()), std::vector<std::string>{});
  }
}

#ifdef _WIN32
// Windows refuses to replace a file while an open of it that shares no
// deletion lasts, as an editor or a virus scanner may hold one: the run with
// such an open held, from the test's process.
class SentinelPin {
 public:
  static std::optional<std::string> unavailable() { return std::nullopt; }
  /// Why kez cannot replace the sentinel while it is pinned.
  static std::string refusal() { return "Access denied"; }

  static KezResult run(const KezHome& home, const KezRun& run) {
    const HANDLE pin =
        ::CreateFileW(home.sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (pin == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot open the sentinel to pin it");
    }
    const std::unique_ptr<void, decltype(&::CloseHandle)> closer(pin, &::CloseHandle);
    return run_kez(run);
  }
};
#else
// The run in a mount namespace of its own where the sentinel is mounted on
// itself: kez can create its temp file beside the sentinel but never rename
// it over the sentinel. A user namespace lets any user do that.
class SentinelPin {
 public:
  static constexpr const char* kUnshare = "/usr/bin/unshare";

  /// Why this system cannot pin the sentinel; nullopt when it can.
  static std::optional<std::string> unavailable() {
#ifdef __linux__
    KezRun probe;
    probe.program = kUnshare;
    probe.args = {"--user", "--map-root-user", "--mount", "true"};
    if (run_kez(probe).exit_code == 0) {
      return std::nullopt;
    }
#endif
    return "this system gives no user and mount namespaces to pin the sentinel in";
  }
  /// Why kez cannot replace the sentinel while it is pinned.
  static std::string refusal() {
    return "Device or resource busy";
  }

  static KezResult run(const KezHome& home, KezRun run) {
    std::vector<std::string> args = {"--user",
                                     "--map-root-user",
                                     "--mount",
                                     "/bin/sh",
                                     "-c",
                                     R"(mount --bind "$0" "$0" && exec "$@")",
                                     home.sentinel().string(),
                                     run.program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.program = kUnshare;
    run.args = std::move(args);
    return run_kez(run);
  }
};
#endif

// The notice is queued, then the sentinel cannot be put in place: no later
// stop of any session may queue that change again, also after a listener
// drained its spool, and a stop that queued nothing must not say it did.
TEST(crash_safety, a_sentinel_that_cannot_be_replaced_never_repeats_the_notice) {
  struct Stop {
    std::string session;
    bool drain_first;  // the listeners take every queued row before this stop
  };
  const Stop stops[] = {
      {"s1", false}, {"s1", false}, {"s2", false}, {"s1", true},
      {"s2", true},  {"s3", false}, {"s2", false}, {"s1", true},
  };
  KezHome home;
  home.add_perch("p1", "s1");
  home.add_perch("p2", "s2");
  home.record(kOldVersion);
  if (const auto reason = SentinelPin::unavailable()) {
    GTEST_SKIP() << *reason;
  }
  const std::string refused =
      "cannot replace " + home.sentinel().string() + ": " + SentinelPin::refusal() + "\n";
  const std::string queued_once =
      "kez hook-idle: notice queued, but the sentinel was not updated: " + refused;
  const std::string caught_up =
      "kez hook-idle: notice already queued by an earlier stop; the sentinel still cannot be "
      "updated: " +
      refused;

  std::size_t notices = 0;
  for (std::size_t i = 0; i < std::size(stops); ++i) {
    const Stop& stop = stops[i];
    SCOPED_TRACE(fmt::format("stop {} from {}{}", i, stop.session,
                             stop.drain_first ? ", spools drained" : ""));
    if (stop.drain_first) {
      for (const char* perch : {"p1", "p2"}) {
        if (std::filesystem::exists(home.spool(perch))) {
          const Database db = open_database(home.spool(perch), SQLITE_OPEN_READWRITE);
          ASSERT_EQ(sqlite3_exec(db.get(), "DELETE FROM messages", nullptr, nullptr, nullptr),
                    SQLITE_OK);
        }
      }
    }
    const std::size_t before = home.total_rows();
    const KezResult result = SentinelPin::run(home, home.hook_idle(stop.session, kNewVersion));
    const std::size_t queued = home.total_rows() - before;
    notices += queued;

    EXPECT_TRUE(kept_hook_promises(result));
    EXPECT_EQ(result.err, i == 0 ? queued_once : caught_up);
    EXPECT_EQ(queued, i == 0 ? 1u : 0u);
  }

  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(read_text(home.sentinel()), recorded(kOldVersion));
  EXPECT_EQ(sentinel_debris(home.home()),
            std::vector<std::string>{".last-seen-version.json.kez-queued"});
  std::cout << fmt::format(
      "crash_safety: {} stops of 3 sessions with the sentinel's rename "
      "refused, {} notice\n",
      std::size(stops), notices);
}

}  // namespace
}  // namespace kez::testing
