#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <random>

#include "home/spool.hpp"
#include "kez_home.hpp"

namespace kez::testing {
namespace {

namespace fs = std::filesystem;

// What a run must do to the sentinel and the spools, besides keeping the
// promises every run keeps.
enum class Expect {
  Notified,   // one notice queued, in Case::perch; sentinel at the new version
  Untouched,  // nothing queued; sentinel bytes as they were
  Recorded,   // nothing queued; sentinel at the new version (an unusable one was replaced)
};

struct Case {
  std::string name;
  Expect expect;
  std::function<void(const KezHome&)> plant;  // none: the home as it is
  std::function<std::string()> input;         // none: the payload of session "session"
  std::string perch = "main";                 // where the notice lands when Notified
  bool keep_input_open = false;
  bool unprivileged = false;  // file modes must bind kez, which they do not for root
};

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xff);
  }
  return bytes;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

void make_read_only(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// The test may have taken write permission away; deleting needs it back.
std::optional<std::string> contents(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) {
    return std::nullopt;
  }
  return read_text(path);
}

// Rows of a spool; nullopt when it is absent or not a readable database.
std::optional<std::vector<SpoolRow>> rows_of(const fs::path& spool) {
  try {
    if (!fs::is_regular_file(spool)) {
      return std::nullopt;
    }
    return read_spool(spool);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rows per perch directory, over every perch whose spool can be read.
std::map<std::string, std::size_t> rows_per_perch(const fs::path& home) {
  std::map<std::string, std::size_t> rows;
  std::error_code error;
  for (fs::directory_iterator it(home / "kezery", error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status().type() != fs::file_type::directory) {
      continue;
    }
    if (const auto perch_rows = rows_of(it->path() / "spool.db")) {
      rows[it->path().filename().string()] = perch_rows->size();
    }
  }
  return rows;
}

std::vector<Case> hostile_cases() {
  const std::string nul_session("session\0with a NUL", 18);
  const std::string long_session(10'000, 's');
  return {
      // Standard input.
      {"random bytes on stdin", Expect::Untouched, {}, [] { return random_bytes(1024 * 1024, 1); }},
      {"invalid UTF-8 on stdin",
       Expect::Untouched,
       {},
       [] { return std::string(R"({"session_id":"session)") + "\xff\xfe" + R"("})"; }},
      {"64 MiB on stdin",
       Expect::Untouched,
       {},
       [] { return payload("session") + std::string(64 * 1024 * 1024, ' '); }},
      {"100,000 nested brackets on stdin",
       Expect::Untouched,
       {},
       [] { return R"({"session_id":"session","x":)" + nested(100'000) + "}"; }},
      {.name = "stdin left open after the payload",
       .expect = Expect::Notified,
       .input = [] { return payload("session"); },
       .keep_input_open = true},
      // Session ids are compared, never made into paths.
      {"session_id climbing out with ../", Expect::Notified,
       [](const KezHome& h) { h.add_perch("dots", "../../../outside"); },
       [] { return payload("../../../outside"); }, "dots"},
      {"session_id an absolute path", Expect::Notified,
       [](const KezHome& h) { h.add_perch("slash", "/etc/kez"); },
       [] { return payload("/etc/kez"); }, "slash"},
      {"session_id holding a NUL", Expect::Notified,
       [nul_session](const KezHome& h) { h.add_perch("nul", nul_session); },
       [nul_session] { return payload(nul_session); }, "nul"},
      {"session_id of 10,000 characters", Expect::Notified,
       [long_session](const KezHome& h) { h.add_perch("long", long_session); },
       [long_session] { return payload(long_session); }, "long"},
      // Perches sorted before the real one, each unusable.
      {"info.json of random bytes", Expect::Notified,
       [](const KezHome& h) {
         write_text(h.perch_dir("a-garbage") / "info.json", random_bytes(4096, 2));
       }},
      {"info.json over 1 MiB", Expect::Notified,
       [](const KezHome& h) {
         write_text(
             h.perch_dir("a-huge") / "info.json",
             R"({"session_id":"session","pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})");
       }},
      {"info.json nested 100,000 deep", Expect::Notified,
       [](const KezHome& h) { write_text(h.perch_dir("a-deep") / "info.json", nested(100'000)); }},
      {"info.json a directory", Expect::Notified,
       [](const KezHome& h) { fs::create_directories(h.perch_dir("a-dir") / "info.json"); }},
      {"symlink loops under kezery", Expect::Notified,
       [](const KezHome& h) {
         const fs::path kezery = h.home() / "kezery";
         fs::create_directory_symlink(kezery / "a-loop", kezery / "a-loop");
         fs::create_directory_symlink(kezery / "a-ping", kezery / "a-pong");
         fs::create_directory_symlink(kezery / "a-pong", kezery / "a-ping");
         fs::create_directories(h.perch_dir("a-info-loop"));
         fs::create_symlink("info.json", h.perch_dir("a-info-loop") / "info.json");
         fs::create_directory_symlink(kezery / "main-psyche", kezery / "main-psyche");
       }},
      // The spool.
      {"spool.db not a database", Expect::Untouched,
       [](const KezHome& h) { write_text(h.spool("main"), random_bytes(8192, 3)); }},
      {.name = "spool.db read-only",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { make_read_only(h.spool("main")); },
       .unprivileged = true},
      // The changelog: the notice goes out with what can be made of it.
      {"binary CHANGELOG.md", Expect::Notified,
       [](const KezHome& h) {
         write_text(h.plugin() / "CHANGELOG.md", random_bytes(256 * 1024, 4));
       }},
      {"CHANGELOG.md over 16 MiB", Expect::Notified,
       [](const KezHome& h) { fs::resize_file(h.plugin() / "CHANGELOG.md", 17 * 1024 * 1024); }},
      {"CHANGELOG.md of 40,000 headings", Expect::Notified,
       [](const KezHome& h) {
         std::string text;
         for (int i = 0; i < 40'000; ++i) {
           text += fmt::format("## [1.{}.{}] - 2026-01-01\n", i / 100, i % 100);
         }
         write_text(h.plugin() / "CHANGELOG.md", text);
       }},
      {"CHANGELOG.md a FIFO", Expect::Notified,
       [](const KezHome& h) {
         fs::remove(h.plugin() / "CHANGELOG.md");
         ASSERT_EQ(::mkfifo((h.plugin() / "CHANGELOG.md").c_str(), 0644), 0);
       }},
      // The sentinel and the home.
      {"sentinel over 1 MiB", Expect::Recorded,
       [](const KezHome& h) {
         write_text(h.sentinel(),
                    R"({"version":"1.10.9","pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})");
       }},
      {"sentinel a directory", Expect::Untouched,
       [](const KezHome& h) {
         fs::remove(h.sentinel());
         fs::create_directory(h.sentinel());
       }},
      {.name = "read-only home",
       .expect = Expect::Untouched,
       .plant = [](const KezHome& h) { make_read_only(h.home()); },
       .unprivileged = true},
      {.name = "read-only home with its lock file in place",
       .expect = Expect::Untouched,
       .plant =
           [](const KezHome& h) {
             write_text(h.home() / ".kez.lock", "");
             make_read_only(h.home());
           },
       .unprivileged = true},
  };
}

// Every case starts from a home where a plain stop would queue a notice in
// perch "main", whose spool already holds one earlier message.
TEST(hostile_input, hook_idle_survives_every_hostile_input_and_loses_nothing) {
  for (const Case& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    KezHome home;
    home.add_perch("main", "session");
    home.record(kOldVersion);
    home.queue("main", "earlier", "a message queued before this stop");
    if (c.plant) {
      c.plant(home);
    }
    if (c.unprivileged) {
      hand_to_unprivileged_user(home.root());
    }
    KezRun run = home.hook_idle("session", kNewVersion);
    if (c.input) {
      run.input = c.input();
    }
    run.close_input = !c.keep_input_open;
    run.unprivileged = c.unprivileged;
    const std::optional<std::string> sentinel_before = contents(home.sentinel());
    const std::optional<std::string> spool_before = contents(home.spool("main"));
    const auto main_rows_before = rows_of(home.spool("main"));
    const auto rows_before = rows_per_perch(home.home());
    const std::vector<std::string> root_before = sorted_names(home.root());

    const KezResult result = run_kez(run);

    EXPECT_TRUE(kept_hook_promises(result));
    if (main_rows_before) {
      const auto main_rows_after = rows_of(home.spool("main"));
      ASSERT_TRUE(main_rows_after.has_value()) << "the spool became unreadable";
      ASSERT_GE(main_rows_after->size(), main_rows_before->size());
      EXPECT_TRUE(
          std::equal(main_rows_before->begin(), main_rows_before->end(), main_rows_after->begin()))
          << "an earlier message changed or vanished";
    } else {
      EXPECT_EQ(contents(home.spool("main")), spool_before);
    }
    std::map<std::string, std::size_t> expected_rows = rows_before;
    switch (c.expect) {
      case Expect::Notified:
        ++expected_rows[c.perch];
        EXPECT_EQ(contents(home.sentinel()), recorded(kNewVersion));
        break;
      case Expect::Untouched:
        EXPECT_EQ(contents(home.sentinel()), sentinel_before);
        break;
      case Expect::Recorded:
        EXPECT_EQ(contents(home.sentinel()), recorded(kNewVersion));
        break;
    }
    EXPECT_EQ(rows_per_perch(home.home()), expected_rows);
    EXPECT_EQ(sorted_names(home.root()), root_before) << "kez wrote outside the product home";
    std::cout << fmt::format("hostile_input: {}: {} ms\n", c.name, result.duration.count() / 1000);
  }
}

}  // namespace
}  // namespace kez::testing
