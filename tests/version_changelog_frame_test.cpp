// Unit checks of the suite's frame: the helpers that decide what a failure
// shows. The suite stays one file; this includes it whole, without its
// entry point, so the checks see exactly the code the scenarios run.

#define VERSION_CHANGELOG_NO_MAIN
#include "version_changelog.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

/// Sets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), previous_(read_env(name)) {
    ::setenv(name, value, 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

/// The message a call fails with, or "no failure".
template <typename Call>
std::string failure_of(Call call) {
  try {
    call();
  } catch (const ScenarioFailure& failure) {
    return failure.what();
  }
  return "no failure";
}

TEST(debug_form, escapes_what_does_not_print_as_itself) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"soft\u00ADhyphen", R"("soft\u{ad}hyphen")"},
      {"zero\u200Bwidth", R"("zero\u{200b}width")"},
      {"\u200C\u200D\u200E\u200F", R"("\u{200c}\u{200d}\u{200e}\u{200f}")"},
      {"\u2060\u2061\u2062\u2063\u2064", R"("\u{2060}\u{2061}\u{2062}\u{2063}\u{2064}")"},
      {"\uFEFFbom", R"("\u{feff}bom")"},
      {"\u202A\u202B\u202C\u202D\u202E", R"("\u{202a}\u{202b}\u{202c}\u{202d}\u{202e}")"},
      {"\u2066\u2067\u2068\u2069", R"("\u{2066}\u{2067}\u{2068}\u{2069}")"},
      // Neighbours of the escaped ranges print as themselves.
      {"\u200A\u2010\u2029\u2065\u206A\u00A0\u00AE",
       "\"\u200A\u2010\u2029\u2065\u206A\u00A0\u00AE\""},
      {"caf\u00E9 \u2014 \U0001F600", "\"caf\u00E9 \u2014 \U0001F600\""},
      {"bad \xff byte", "\"bad \uFFFD byte\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(debug_form(c.text), c.expected) << "for " << c.expected;
}

TEST(debug_form, texts_that_print_alike_read_differently) {
  const std::string_view plain = "1.10.10";
  for (const std::string_view hidden :
       {"1.10.\u200B10", "\uFEFF1.10.10", "1.10.10\u2060", "1.\u00AD10.10", "\u202E1.10.10"}) {
    EXPECT_NE(debug_form(hidden), debug_form(plain)) << debug_form(hidden);
  }
}

TEST(excerpt, keeps_a_short_text_whole) {
  const Excerpt cut = excerpt("one\ntwo\n", 4, 4);
  EXPECT_EQ(cut.head, "one\ntwo\n");
  EXPECT_EQ(cut.left_out, 0u);
  EXPECT_EQ(cut.tail, "");
}

TEST(excerpt, cuts_long_text_at_line_ends_keeping_head_and_tail) {
  std::string text;
  for (int line = 1; line <= 10; ++line)
    text += fmt::format("line {:02}\n", line);  // 8 bytes each
  const Excerpt cut = excerpt(text, 20, 20);
  EXPECT_EQ(cut.head, "line 01\nline 02\n");
  EXPECT_EQ(cut.tail, "line 09\nline 10\n");
  EXPECT_EQ(cut.left_out, 48u);
}

TEST(excerpt, never_cuts_inside_a_character) {
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "\u00E9";  // two bytes each, no line breaks
  const Excerpt cut = excerpt(text, 5, 5);
  EXPECT_EQ(cut.head, "\u00E9\u00E9");
  EXPECT_EQ(cut.tail, "\u00E9\u00E9");
  EXPECT_EQ(cut.head.size() + cut.left_out + cut.tail.size(), text.size());
}

TEST(unified_diff, equal_texts_give_nothing) {
  EXPECT_EQ(unified_diff("a\nb", "a\nb", "old", "new"), "");
}

TEST(unified_diff, matches_the_unified_format) {
  struct Case {
    std::string_view old_text;
    std::string_view new_text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a\nb", "a\nb\nc", "--- old\n+++ new\n@@ -1,2 +1,3 @@\n a\n b\n+c\n"},
      {"a", "", "--- old\n+++ new\n@@ -1 +0,0 @@\n-a\n"},
      {"a\nb\nc\nd\ne", "a\nb\nX\nd\ne",
       "--- old\n+++ new\n@@ -1,5 +1,5 @@\n a\n b\n-c\n+X\n d\n e\n"},
      // Changes more than six lines apart make two hunks.
      {"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl", "X\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm",
       "--- old\n+++ new\n@@ -1,4 +1,4 @@\n-a\n+X\n b\n c\n d\n@@ -10,3 +10,4 @@\n j\n k\n "
       "l\n+m\n"},
      // Lines that differ only in what does not print are told apart.
      {"ask the user", "ask\u200B the user",
       "--- old\n+++ new\n@@ -1 +1 @@\n-ask the user\n+ask\\u{200b} the user\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unified_diff(c.old_text, c.new_text, "old", "new"), c.expected)
        << debug_form(c.old_text) << " to " << debug_form(c.new_text);
  }
}

TEST(temporary_directory, names_the_directory_it_cannot_use) {
  const FixtureHome scratch;
  const fs::path file = scratch.path() / "a-file";
  write_bytes(file, "");
  struct Case {
    std::string tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"/nonexistent",
       "cannot use the temporary directory /nonexistent (from TMPDIR): No such file or directory"},
      {file.string(), fmt::format("cannot use the temporary directory {} (from TMPDIR): Not a "
                                  "directory",
                                  file.string())},
  };
  for (const Case& c : cases) {
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir.c_str());
    EXPECT_EQ(failure_of([] { const FixtureHome home; }), c.expected);
  }
}

TEST(temporary_directory, names_the_directory_it_cannot_write) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root may write into any directory";
  const FixtureHome scratch;
  const fs::path locked = scratch.path() / "locked";
  create_directory_tree(locked);
  ::chmod(locked.c_str(), S_IRUSR | S_IXUSR);
  const ScopedEnv tmpdir("TMPDIR", locked.c_str());
  EXPECT_EQ(failure_of([] { const FixtureHome home; }),
            fmt::format("cannot create a fixture home in {}: Permission denied", locked.string()));
}

TEST(describe_home, lists_files_sentinel_and_version_change_rows) {
  const FixtureHome home;
  write_perch(home.path(), "test-kez");
  write_sentinel(home.path(), "1.10.9");
  {
    sqlite3* handle = nullptr;
    ::sqlite3_open((home.path() / "kezery" / "test-kez" / "spool.db").c_str(), &handle);
    const SqliteConnection spool(handle);
    ASSERT_EQ(::sqlite3_exec(handle,
                             "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, "
                             "body TEXT);"
                             "INSERT INTO messages (from_id, body) VALUES "
                             "('version-change', '<qmb-version-changelog>\n<old>1.10.9</old>'), "
                             "('someone-else', 'not shown'), "
                             "('version-change', 'second\tone');",
                             nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto size_of = [&](const fs::path& relative) {
    return fs::file_size(home.path() / relative);
  };
  EXPECT_EQ(describe_home(home.path()),
            fmt::format("  fixture home {}:\n"
                        "    kezery/\n"
                        "    kezery/test-kez/\n"
                        "    kezery/test-kez/info.json ({} bytes)\n"
                        "    kezery/test-kez/ready (0 bytes)\n"
                        "    kezery/test-kez/spool.db ({} bytes)\n"
                        "    last-seen-version.json (20 bytes)\n"
                        "  sentinel: \"{{\\\"version\\\":\\\"1.10.9\\\"}}\"\n"
                        "  spool kezery/test-kez/spool.db, version-change rows:\n"
                        "    id 1: \"<qmb-version-changelog>\"\n"
                        "    id 3: \"second\\tone\"\n",
                        home.path().string(), size_of("kezery/test-kez/info.json"),
                        size_of("kezery/test-kez/spool.db")));
}

TEST(describe_home, says_when_the_home_is_empty_and_a_spool_unreadable) {
  const FixtureHome home;
  create_directory_tree(home.path() / "kezery" / "p");
  write_bytes(home.path() / "kezery" / "p" / "spool.db", "not a database at all, just text");
  EXPECT_EQ(describe_home(home.path()),
            fmt::format("  fixture home {}:\n"
                        "    kezery/\n"
                        "    kezery/p/\n"
                        "    kezery/p/spool.db (32 bytes)\n"
                        "  sentinel: absent\n"
                        "  spool kezery/p/spool.db, version-change rows:\n"
                        "    cannot be read: file is not a database\n",
                        home.path().string()));
  const FixtureHome empty;
  EXPECT_EQ(describe_home(empty.path()),
            fmt::format("  fixture home {}:\n    (no files)\n  sentinel: absent\n",
                        empty.path().string()));
}

}  // namespace
