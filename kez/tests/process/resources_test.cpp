#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>

#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> contents(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) {
    return std::nullopt;
  }
  return read_text(path);
}

// Runs the same kez through a shell that first runs setup (ulimit, umask);
// a run as nobody gets a kez nobody can reach.
void through_shell(KezRun& run, const std::string& setup) {
  const std::string kez = run.unprivileged ? reachable_by_nobody(run.program) : run.program;
  std::vector<std::string> args = {"-c", setup + R"(; exec "$0" "$@")", kez};
  args.insert(args.end(), run.args.begin(), run.args.end());
  run.args = std::move(args);
  run.program = "/bin/sh";
}

struct Stat {
  mode_t mode;
  uid_t uid;
};

Stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_mode & 07777, info.st_uid};
}

// Limits on file size and descriptors end a stop with one line on stderr and
// exit 0; the sentinel moves only with its notice queued, and no temp file
// is left.
TEST(resources, a_resource_limit_ends_in_one_line_and_exit_0_with_nothing_half_moved) {
  struct Case {
    std::string name;
    std::string setup;
    // The sanitizers check memory through descriptors of their own (a
    // pipe, to see whether an object can be read): with every descriptor
    // taken they call a sound exception object invalid and end the run. A
    // limit on descriptors is tried on the same kez built without them
    // where the build has one.
    bool unsanitized = false;
  };
  const Case cases[] = {
      {"file size limited to 4 KiB", "ulimit -f 4"},
      {"file size limited to 1 KiB", "ulimit -f 1"},
      {"file size limited to nothing", "ulimit -f 0"},
      {"twelve descriptors", "ulimit -n 12", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session");
    home.record(kOldVersion);
    // Two pages in the spool already, so that a new row needs a third.
    home.queue("main", "earlier", std::string(6000, 'e'));
    const std::size_t rows_before = home.total_rows();
    write_text(home.home() / ".kez.lock", "");
    const auto home_before = sorted_names(home.home());
    KezRun run = home.hook_idle("session", kNewVersion);
#ifdef KEZ_UNSANITIZED_BINARY
    if (c.unsanitized) {
      run.program = KEZ_UNSANITIZED_BINARY;
    }
#endif
    through_shell(run, c.setup);

    const KezResult result = run_kez(run);

    EXPECT_TRUE(kept_hook_promises(result)) << result.describe();
    EXPECT_EQ(result.signal, 0);
    const bool moved = contents(home.sentinel()) == recorded(kNewVersion);
    EXPECT_EQ(home.total_rows(), rows_before + (moved ? 1 : 0));
    if (!moved) {
      EXPECT_EQ(contents(home.sentinel()), recorded(kOldVersion));
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(sorted_names(home.home()), home_before);
    std::cout << fmt::format("resources: {}: {}, {}", c.name,
                             moved ? "notice queued" : "nothing queued", result.err);
  }
}

// Every entry below dir (dir included) belongs to owner, who may read and
// write each file and use each folder; the folders kez made have mode 0755.
void expect_usable_by(uid_t owner, const fs::path& dir) {
  std::vector<fs::path> entries = {dir};
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(it->path());
  }
  EXPECT_FALSE(error) << dir << ": " << error.message();
  for (const fs::path& path : entries) {
    const Stat st = stat_of(path);
    EXPECT_EQ(st.uid, owner) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
      EXPECT_EQ(st.mode, 0755u) << path;
    } else {
      EXPECT_EQ(st.mode & S_IRWXU, 0600u) << path;
    }
  }
}

// The id of the only perch below home.
std::string only_perch(const KezHome& home) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(home.home() / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names.size() == 1 ? names.front() : std::string("(not one perch)");
}

// Whatever umask and user kez runs under, the home's owner can use what it
// creates, folders included, and what an earlier run left unusable is
// repaired or reported.
TEST(resources, files_kez_creates_stay_usable_by_the_homes_owner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run kez as nobody and as root in nobody's home";
  }
  struct Case {
    std::string name;
    bool unprivileged;  // kez runs as nobody, who owns the home; else as root
    std::function<void(const KezHome&)> plant;
    std::function<void(KezRun&)> adjust;
    bool notified;  // else nothing queued, the sentinel left, one line on stderr
    // The session's perch is registered by `kez perch` (as the same user, under the same
    // adjustment) in a home that does not exist yet, rather than planted.
    bool registers = false;
    std::string says;  // what the one line says, when nothing is queued
  };
  const auto to_root = [](const fs::path& path, fs::perms perms) {
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0) << path;
    fs::permissions(path, perms);
  };
  const Case cases[] = {
      {"umask 0777", true, [](const KezHome& h) { fs::remove(h.spool("main")); },
       [](KezRun& run) { through_shell(run, "umask 0777"); }, true},
      {"lock and spool left at mode 000 by an earlier run", true,
       [](const KezHome& h) {
         write_text(h.home() / ".kez.lock", "");
         const Stat owner = stat_of(h.home());
         ASSERT_EQ(::chown((h.home() / ".kez.lock").c_str(), owner.uid, owner.uid), 0);
         fs::permissions(h.home() / ".kez.lock", fs::perms::none);
         fs::permissions(h.spool("main"), fs::perms::none);
       },
       nullptr, true},
      {"root in a home that belongs to nobody", false,
       [](const KezHome& h) { fs::remove(h.spool("main")); }, nullptr, true},
      {"root in a home that belongs to nobody, its spool left to root", false,
       [](const KezHome& h) { ::chown(h.spool("main").c_str(), 0, 0); }, nullptr, true},
      {"a lock of root's at mode 000", true,
       [](const KezHome& h) {
         write_text(h.home() / ".kez.lock", "");
         fs::permissions(h.home() / ".kez.lock", fs::perms::none);
         ::chown((h.home() / ".kez.lock").c_str(), 0, 0);
       },
       nullptr, false},
      {"umask 0777, the session registered in a home not made yet", true, nullptr,
       [](KezRun& run) { through_shell(run, "umask 0777"); }, true, true},
      {"root registers the session in nobody's folder, the home not made yet", false, nullptr,
       nullptr, true, true},
      {"root in a home whose kezery and perch an earlier run left to root", false,
       [to_root](const KezHome& h) {
         fs::remove(h.spool("main"));
         to_root(h.home() / "kezery", fs::perms::owner_all);
         to_root(h.perch_dir("main"), fs::perms::owner_all);
       },
       nullptr, true},
      {"spool.db-journal left to root", true,
       [to_root](const KezHome& h) {
         write_text(h.perch_dir("main") / "spool.db-journal", "");
         to_root(h.perch_dir("main") / "spool.db-journal",
                 fs::perms::owner_read | fs::perms::owner_write);
       },
       nullptr, false, false, "spool.db-journal cannot be written by kez's user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KezHome home;
    std::string perch = "main";
    if (c.registers) {
      fs::remove_all(home.home());
      hand_to_unprivileged_user(home.root());
      KezRun registering;
      registering.program = home.hook_idle("session", kNewVersion).program;
      registering.args = {"perch"};
      registering.env = {{"HOME", home.root().string()}, {"QMB_HOME", home.home().string()}};
      registering.input = R"({"session_id":"session","hook_event_name":"SessionStart"})";
      registering.unprivileged = c.unprivileged;
      if (c.adjust) {
        c.adjust(registering);
      }
      const KezResult registered = run_kez(registering);
      EXPECT_EQ(registered.err, "");
      expect_usable_by(stat_of(home.root()).uid, home.home());
      perch = only_perch(home);
      if (!fs::is_directory(home.perch_dir(perch))) {
        ADD_FAILURE() << "no perch registered: " << registered.err;
        continue;
      }
    } else {
      home.add_perch(perch, "session");
    }
    home.record(kOldVersion);
    home.queue(perch, "earlier", "a message queued before this stop");
    hand_to_unprivileged_user(home.root());
    if (c.plant) {
      c.plant(home);
    }
    const std::size_t rows_before = home.total_rows();
    KezRun run = home.hook_idle("session", kNewVersion);
    run.unprivileged = c.unprivileged;
    if (c.adjust) {
      c.adjust(run);
    }

    const KezResult result = run_kez(run);

    EXPECT_TRUE(kept_hook_promises(result));
    const uid_t owner = stat_of(home.home()).uid;
    if (!c.notified) {
      EXPECT_EQ(contents(home.sentinel()), recorded(kOldVersion));
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      continue;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(contents(home.sentinel()), recorded(kNewVersion));
    EXPECT_EQ(home.total_rows(), rows_before + 1);
    for (const fs::path& path : {home.home() / ".kez.lock", home.spool(perch), home.sentinel()}) {
      const Stat st = stat_of(path);
      EXPECT_EQ(st.uid, owner) << path;
      EXPECT_EQ(st.mode & S_IRWXU, 0600u) << path;
    }
    for (const fs::path& folder : {home.home() / "kezery", home.perch_dir(perch)}) {
      const Stat st = stat_of(folder);
      EXPECT_EQ(st.uid, owner) << folder;
      EXPECT_EQ(st.mode & S_IRWXU, 0700u) << folder;
    }
    // The owner's next stop still works, under its usual umask.
    home.record(kOldVersion);
    hand_to_unprivileged_user(home.root());
    KezRun next = home.hook_idle("session", kNewVersion);
    next.unprivileged = true;
    const KezResult again = run_kez(next);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(home.total_rows(), rows_before + 2);
  }
}

}  // namespace
}  // namespace kez::testing
