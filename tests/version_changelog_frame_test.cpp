// Unit checks of the suite's frame: the helpers that decide what a failure
// shows. The suite stays one file; this includes it whole, without its
// entry point, so the checks see exactly the code the scenarios run.

#define VERSION_CHANGELOG_NO_MAIN
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "version_changelog.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

/// Sets one environment variable for the life of the object.
class ScopedEnv {
 public:
  // Member initializers run before the body, so the old value is read before change_env overwrites
  // it. Only the pointer to the name is kept, so the name must outlive the object; a string
  // literal does.
  ScopedEnv(const char* name, const char* value) : name_(name), previous_(read_env(name)) {
    change_env(name, std::string(value));
  }
  // A copy would restore the variable a second time, perhaps after other code had set it anew.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Objects for the same variable must end in the reverse order of their creation, as locals do,
  // or an outer value would be put back too early.
  ~ScopedEnv() { restore_env(name_, previous_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

/// The message a call fails with, or "no failure".
template <typename Call>
std::string failure_of(Call call) {
  // Only ScenarioFailure is turned into text. Any other exception passes through to the test
  // framework and fails the test there. The message is copied into the returned string before the
  // exception object goes away.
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
  // The row with a NUL gives its length, 7, because a string_view made from a bare literal would
  // end at the NUL and test just "nul". The expected texts are mostly raw strings, so their
  // backslashes are literal characters of the output.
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
      // Arabic letter mark, variation selector, tag letter, deprecated
      // format character, Hangul filler, Mongolian vowel separator.
      {"a\u061Cb\uFE0Fc\U000E0041d\u206Ae\u3164f\u180Eg",
       R"("a\u{61c}b\u{fe0f}c\u{e0041}d\u{206a}e\u{3164}f\u{180e}g")"},
      // White space that prints like a space, and blanks that print as nothing.
      {"\u00A0\u2002\u200A\u2029\u3000\u2800\u115F\u034F",
       R"("\u{a0}\u{2002}\u{200a}\u{2029}\u{3000}\u{2800}\u{115f}\u{34f}")"},
      {"\U000E0100\uFFFE\U0010FFFF", R"("\u{e0100}\u{fffe}\u{10ffff}")"},
      // Neighbours of the escaped ranges print as themselves.
      {"\u2010\u2027\u00AE\u3001\uFE10", "\"\u2010\u2027\u00AE\u3001\uFE10\""},
      {"caf\u00E9 \u2014 \U0001F600", "\"caf\u00E9 \u2014 \U0001F600\""},
      {"bad \xff byte", "\"bad \uFFFD byte\""},
  };
  // The expected text labels a mismatch because it is readable, while the input may hold
  // characters that do not show.
  for (const Case& c : cases)
    EXPECT_EQ(debug_form(c.text), c.expected) << "for " << c.expected;
}

// Each text in the list is "1.10.10" with one invisible character put in, so a terminal may show
// it exactly like the plain one. If debug_form let such a character through, a failure would print
// two seemingly equal values.
TEST(debug_form, texts_that_print_alike_read_differently) {
  const std::string_view plain = "1.10.10";
  for (const std::string_view hidden :
       {"1.10.\u200B10", "\uFEFF1.10.10", "1.10.10\u2060", "1.\u00AD10.10", "\u202E1.10.10",
        "1.10.10\u061C", "1.10.10\uFE0F", "1.10.10\U000E0041", "1.10.\u206A10", "1.10.10\u3164",
        "1.10.10\u180E"}) {
    EXPECT_NE(debug_form(hidden), debug_form(plain)) << debug_form(hidden);
  }
  EXPECT_NE(debug_form("a\u00A0b"), debug_form("a b"));
}

// The text has 10000 bytes; 4096 are kept at each end, which leaves out 10000 - 8192 = 1808. Each
// kept half gets its own pair of quotes, so the note about the cut cannot be mistaken for part of
// the text.
TEST(debug_form, cuts_a_long_text_in_the_middle_saying_how_much) {
  const std::string text = std::string(5000, 'a') + std::string(5000, 'b');
  EXPECT_EQ(debug_form(text), fmt::format("\"{}\" [... 1808 bytes left out ...] \"{}\"",
                                          std::string(4096, 'a'), std::string(4096, 'b')));
}

// Unlike debug_form, this form adds no quotes, leaves backslashes and quotes alone, and lets line
// feeds, tabs and zero-width characters through. Carriage returns, escape bytes and other controls
// are still escaped, since they could overwrite or restyle the terminal's output.
TEST(plain_form, escapes_controls_only) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"line one\nline\ttwo", "line one\nline\ttwo"},
      {R"json({"version":"$(echo pwned)"} \ ")json", R"json({"version":"$(echo pwned)"} \ ")json"},
      {std::string_view("a\0b", 3), R"(a\0b)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\u{1b}[2J\u{1b}]0;title\u{7})"},
      {"over\rwritten\u0085", R"(over\rwritten\u{85})"},
      {"zero\u200Bwidth", "zero\u200Bwidth"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  // The label uses debug_form because it also shows what plain_form passes through, such as the
  // zero-width space.
  for (const Case& c : cases)
    EXPECT_EQ(plain_form(c.text), c.expected) << debug_form(c.text);
}

TEST(plain_form, cuts_a_long_text_in_the_middle_saying_how_much) {
  const std::string text = std::string(5000, 'a') + std::string(5000, 'b');
  // The same limits as in debug_form apply, 4096 bytes at each end, but the note stands directly
  // between the halves without quotes.
  EXPECT_EQ(plain_form(text),
            std::string(4096, 'a') + "[... 1808 bytes left out ...]" + std::string(4096, 'b'));
}

/// `bytes` captured in pieces of `piece` bytes.
CapturedOutput capture(std::string_view bytes, std::size_t piece) {
  CapturedOutput output;
  // The last piece may be shorter, as substr stops at the end: 8 bytes in pieces of 3 arrive as 3,
  // 3 and 2. Empty input makes no append at all. A piece of 0 would loop forever on any other
  // input.
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    output.append(bytes.substr(at, piece));
  return output;
}

// Blank means that there is nothing but Unicode white space, so the answer depends on whole
// characters, not on bytes. Output can arrive split at any byte, and the answer must not change
// with the split.
TEST(captured_output, tells_blank_output_from_any_other_across_pieces) {
  struct Case {
    std::string_view bytes;
    bool blank;
  };
  // The two unfinished rows are the beginnings of white space: C2 starts U+00A0 and E3 80 starts
  // U+3000. Cut short they count as content, so bytes still waiting for the rest of their
  // character must make blank() false.
  const Case cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\u00A0\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", true},
      {"  x  ", false},
      {"\u200B", false},  // zero width, but not white space
      {"\u2010", false},
      {"\u3001", false},
      {"\xC2", false},  // an unfinished character decodes to U+FFFD
      {"\xE3\x80", false},
      {"\xff", false},
      {std::string_view("\0", 1), false},
  };
  for (const Case& c : cases) {
    // Pieces of 1 split each multi-byte character, pieces of 2 split the three-byte ones, and 64
    // takes the longest row, 28 bytes, in one append.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
      EXPECT_EQ(capture(c.bytes, piece).blank(), c.blank)
          << debug_form(c.bytes) << " in pieces of " << piece;
    }
  }
}

// The flood is 5 + 20000000 + 5 = 20000010 bytes, of which 4096 are expected at each end. size()
// must still count everything, and left_out() is the difference, 19991818.
TEST(captured_output, keeps_head_and_tail_of_a_flood_and_its_real_size) {
  std::string flood = "head\n";
  flood.append(20'000'000, 'x');
  flood += "\ntail";
  // A piece of 65536 bytes is larger than head and tail together, so the first append alone has to
  // fill the head and carry on into the rest.
  const CapturedOutput output = capture(flood, 65536);
  EXPECT_EQ(output.size(), flood.size());
  EXPECT_EQ(output.head(), flood.substr(0, 4096));
  EXPECT_EQ(output.tail(), flood.substr(flood.size() - 4096));
  EXPECT_EQ(output.left_out(), flood.size() - 8192);
  EXPECT_FALSE(output.blank());
  EXPECT_EQ(plain_form(output),
            flood.substr(0, 4096) +
                fmt::format("[... {} bytes left out ...]", flood.size() - 8192) +
                flood.substr(flood.size() - 4096));
  // Output within the bound is kept whole, and quoted exactly as it was.
  const CapturedOutput small = capture("got\nthis", 3);
  EXPECT_EQ(text_of(small), "got\nthis");
  EXPECT_EQ(plain_form(small), "got\nthis");
}

// The head limit of 4096 bytes falls between two characters, but the tail does not: 20001 - 4096 =
// 15905 is odd, the second byte of a pair. That stray byte has to be dropped when quoting.
TEST(captured_output, never_quotes_half_a_character_where_it_was_cut) {
  std::string flood;
  for (int i = 0; i < 10000; ++i)
    flood += "\u00E9";  // two bytes each: the tail starts inside one
  flood += "!";
  const CapturedOutput output = capture(flood, 1000);
  const std::string quoted = plain_form(output);
  EXPECT_TRUE(utf8::is_valid(quoted.begin(), quoted.end()));
  // Validity alone would not prove the point, since a half character replaced by U+FFFD is valid
  // UTF-8 too. The excerpt in the message starts at 4000, just ahead of the cut at 4096.
  EXPECT_EQ(quoted.find("\uFFFD"), std::string::npos) << quoted.substr(4000, 200);
  // 20001 - 8192 = 11809 bytes fall between head and tail, and the half character dropped from the
  // start of the tail makes 11810.
  EXPECT_TRUE(quoted.contains("[... 11810 bytes left out ...]")) << quoted.substr(4000, 200);
}

#ifdef _WIN32
// The limit is inclusive: a file of exactly FIXTURE_READ_LIMIT bytes is read and one byte more is
// refused. A refusal gives nullopt, the same as a missing file.
TEST(read_bytes, takes_only_plain_files_of_bounded_size) {
  const FixtureHome home;
  write_bytes(home.path() / "regular", "content");
  create_directory_tree(home.path() / "folder");
  {
    // Grown, not written: the file system allocates nothing for it.
    const FileHandle large(::CreateFileW((home.path() / "large").c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(large.is_open());
    // SetEndOfFile cuts or grows the file to the current position, so the pointer has to be moved
    // first. The handle was opened with share mode 0, which bars other opens while it lives; hence
    // the block, which ends before the file is read.
    ASSERT_TRUE(::SetFilePointerEx(large.get(), LARGE_INTEGER{.QuadPart = FIXTURE_READ_LIMIT + 1},
                                   nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(large.get()));
  }
  write_bytes(home.path() / "at-limit", std::string(FIXTURE_READ_LIMIT, 'v'));
  EXPECT_EQ(read_bytes(home.path() / "regular"), "content");
  EXPECT_EQ(read_bytes(home.path() / "at-limit")->size(), FIXTURE_READ_LIMIT);
  for (const char* name : {"folder", "large", "missing"})
    EXPECT_EQ(read_bytes(home.path() / name), std::nullopt) << name;
}

TEST(read_bytes, reads_a_link_as_the_file_it_leads_to) {
  const FixtureHome home;
  write_bytes(home.path() / "regular", "content");
  create_directory_tree(home.path() / "folder");
  // Windows lets only some users make a link (an administrator, or any user
  // in developer mode), and wine reports links made that it never makes;
  // elsewhere there is nothing to read.
  const auto link = [&](const char* name, const char* target, DWORD flags) {
    // The result is compared with 0 because the call returns a BOOLEAN. The target is an absolute
    // path, so the link does not depend on the current directory.
    return ::CreateSymbolicLinkW(long_path(home.path() / name).c_str(),
                                 (home.path() / target).c_str(),
                                 flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  };
  // The || stops at the first link that fails. Windows needs a separate flag for a link to a
  // directory, so both kinds are tried before the checks.
  if (!link("link", "regular", 0) ||
      !link("link-to-folder", "folder", SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "this user cannot make links: " << last_windows_error();
  if (nothing_at(home.path() / "link"))
    GTEST_SKIP() << "the system reported a link made and made none";
  // Through a link the target decides: a file gives its content, and a folder is refused just as
  // it is when named directly.
  EXPECT_EQ(read_bytes(home.path() / "link"), "content");
  EXPECT_EQ(read_bytes(home.path() / "link-to-folder"), std::nullopt);
  // A spool reached through a link is opened as the file it leads to.
  EXPECT_EQ(spool_refusal(home.path() / "link"), std::nullopt);
  EXPECT_EQ(spool_refusal(home.path() / "link-to-folder"), "not a regular file");
}

// The path is copied into an optional outside the block, so it can still be checked once the
// fixture home has been destroyed. That destructor then meets a folder which remove_tree has
// already taken away.
TEST(remove_tree, removes_trees_deeper_than_a_short_path_and_read_only_files) {
  std::optional<fs::path> kept;
  {
    const FixtureHome home;
    kept = home.path();
    // 200 levels of "folder\" are well past the 260 characters of a short path.
    fs::path deep = home.path();
    // Each level adds 7 characters, so 200 levels add 1400. Creating this needs the long_path
    // form.
    for (int level = 0; level < 200; ++level)
      deep /= "folder";
    ASSERT_TRUE(fs::create_directories(long_path(deep)));
    write_bytes(deep / "file", "x");
    write_bytes(home.path() / "read-only", "x");
    // Windows refuses to delete a file while it has the read-only attribute, so the removal has to
    // deal with the attribute as well as the depth.
    ASSERT_TRUE(::SetFileAttributesW((home.path() / "read-only").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(remove_tree(home.path()), std::nullopt);
  }
  // symlink_status looks at the entry itself, so a link left at this path, even a dangling one,
  // would count as still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*kept)));
}
#else
// An ordinary open of a fifo for reading blocks until a writer comes, and none does here. A read
// that did not guard against this would hang the test instead of failing it.
TEST(read_bytes, takes_only_regular_files_of_bounded_size_without_waiting) {
  const FixtureHome home;
  write_bytes(home.path() / "regular", "content");
  ::mkfifo((home.path() / "fifo").c_str(), 0644);
  fs::create_symlink(home.path() / "regular", home.path() / "link");
  create_directory_tree(home.path() / "folder");
  {
    const FileDescriptor large(::open((home.path() / "large").c_str(), O_WRONLY | O_CREAT, 0644));
    // This gives 64 GiB without data blocks on file systems that support sparse files. The
    // constant is typed off_t because 64 << 30 would overflow a 32-bit int.
    ASSERT_EQ(::ftruncate(large.get(), off_t{64} << 30), 0);
  }
  write_bytes(home.path() / "at-limit", std::string(FIXTURE_READ_LIMIT, 'v'));
  // Following a link must not skip the check of the file type: this one leads to the fifo and has
  // to be refused like it.
  fs::create_symlink(home.path() / "fifo", home.path() / "link-to-fifo");
  EXPECT_EQ(read_bytes(home.path() / "regular"), "content");
  // A link is read as kez reads it: as the file it leads to.
  EXPECT_EQ(read_bytes(home.path() / "link"), "content");
  EXPECT_EQ(read_bytes(home.path() / "at-limit")->size(), FIXTURE_READ_LIMIT);
  for (const char* name : {"fifo", "link-to-fifo", "folder", "large", "missing"})
    EXPECT_EQ(read_bytes(home.path() / name), std::nullopt) << name;
}

TEST(remove_home, removes_a_link_in_its_place_and_says_what_it_cannot_find) {
  const FixtureHome scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path outside = scratch.path() / "outside";
  create_directory_tree(home);
  create_directory_tree(outside);
  ::chmod(outside.c_str(), 0755);
  // The identity is taken while the path still leads to the folder. A rename within a file system
  // keeps that identity, so remove_home can recognise the folder under its new name.
  const FolderIdentity identity = *folder_identity(home);
  // Moved beside its path: found and removed, the link removed, not followed.
  fs::rename(home, scratch.path() / "home-moved");
  // The old path now leads to a directory that has to survive. Removing or changing permissions
  // through the link would hit the wrong folder.
  fs::create_symlink(outside, home);
  EXPECT_EQ(remove_home(home, identity), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
  EXPECT_FALSE(fs::exists(scratch.path() / "home-moved"));
  struct stat info {};
  ASSERT_EQ(::stat(outside.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. They must still be the 0755 set
  // earlier, which shows that the clean-up changed no mode through the link.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  // Moved where the clean-up does not look: said.
  create_directory_tree(home);
  const FolderIdentity second = *folder_identity(home);
  // The first move left the folder directly beside its old path; this one puts it a level further
  // down, inside another directory. The removal then reports a message in place of nullopt.
  fs::rename(home, outside / "deeper");
  EXPECT_EQ(remove_home(home, second),
            "kez moved its folder out of the temporary directory, where the suite does not "
            "follow it");
}

TEST(remove_tree, removes_deep_and_locked_trees_with_few_descriptors) {
  std::optional<fs::path> kept;
  {
    const FixtureHome home;
    kept = home.path();
    // The tree is built relative to open descriptors because its path, 3000 times "/d" or 6000
    // characters, exceeds Linux's usual limit of 4096 for a single path.
    int directory = ::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 3000; ++level) {
      ASSERT_EQ(::mkdirat(directory, "d", 0755), 0);
      // The child is opened before the parent is closed, so the loop holds no more than two
      // descriptors of the tree at once.
      const int next = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(directory);
      directory = next;
    }
    ::close(directory);
    create_directory_tree(home.path() / "locked" / "inner");
    // The file has to be written before the folders lose their permissions. The inner folder is
    // then locked before the outer one, because without search permission on the outer one an
    // ordinary user could no longer reach the inner by path.
    write_bytes(home.path() / "locked" / "inner" / "file", "x");
    ::chmod((home.path() / "locked" / "inner").c_str(), 0);
    ::chmod((home.path() / "locked").c_str(), 0);
    // A tree this deep needs a descriptor per level from a recursive walk.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // Only the soft limit drops to 64. The hard limit stays as it was, since an unprivileged
    // process could not raise it again afterwards.
    const rlimit lowered{64, own.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // EXPECT rather than ASSERT matters here: an ASSERT would leave the function on failure and
    // skip the line that restores the limit for the tests that follow.
    EXPECT_EQ(remove_tree(home.path()), std::nullopt);
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(*kept)));
}

#endif

// The word lies at bytes 10002 to 10007 of 20010, outside the first and the last 4096. It must
// therefore be noticed as it passes, with enough carried over to join "SEM" and "Ver" from two
// appends.
TEST(captured_output, finds_semver_anywhere_in_any_case_across_pieces) {
  CapturedOutput output;
  output.append(std::string(10000, 'u'));
  output.append("a SEM");
  EXPECT_FALSE(output.mentions_semver());
  output.append("Ver b");
  output.append(std::string(10000, 'u'));
  EXPECT_TRUE(output.mentions_semver());
  CapturedOutput without;
  // All the letters occur, but split by a space or cut short, so neither a loose match nor a bare
  // prefix may count.
  without.append("sem ver, semve");
  EXPECT_FALSE(without.mentions_semver());
}

// Patterns are separated by colons, * matches any run of characters and ? exactly one. What
// follows the first minus excludes, and an empty part before it selects everything: "-other" keeps
// this name, while "-*no_emit" drops it.
TEST(filter_selects, reads_the_filter_as_googletest_does) {
  struct Case {
    const char* filter;
    bool selects;
  };
  const std::string name = "version_changelog.sentinel_equal_no_emit";
  // The type is spelled out because a bare braced list of braced rows gives the loop nothing to
  // deduce Case from.
  for (const Case& c : std::initializer_list<Case>{
           {"*", true},
           {"", true},
           {"version_changelog.sentinel_equal_no_emit", true},
           {"*sentinel_equal*", true},
           {"version_changelog.sentinel_equal_no_emi?", true},
           {"version_changelog.sentinel_equal_no_emitt", false},
           {"other:*no_emit", true},
           {"*-*no_emit", false},
           {"-*no_emit", false},
           {"-other", true},
           {"misspelt", false},
       }) {
    EXPECT_EQ(filter_selects(c.filter, name), c.selects) << c.filter;
  }
}

TEST(describe_spool, lists_the_first_rows_and_counts_the_rest) {
  const FixtureHome home;
  const fs::path path = home.path() / "spool.db";
  {
    sqlite3* handle = nullptr;
    ::sqlite3_open(utf8_path(path).c_str(), &handle);
    // The handle is wrapped before the ASSERT below, so an early return does not leave it without
    // an owner. The block ends the connection before describe_spool opens the same file by its
    // path.
    const SqliteConnection spool(handle);
    // Rows get the ids 1 to 25 in order of insertion, because SQLite numbers an INTEGER PRIMARY
    // KEY that is left out of the INSERT.
    std::string sql = "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT);";
    for (int row = 1; row <= 25; ++row)
      sql += fmt::format("INSERT INTO messages (from_id, body) VALUES ('version-change', 'b{}');",
                         row);
    ASSERT_EQ(::sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::string expected;
  for (int row = 1; row <= 20; ++row)
    expected += fmt::format("  id {}: \"b{}\"\n", row, row);
  // 20 of the 25 rows are listed, so 5 are counted. The indent given to describe_spool stands
  // before this line as well.
  expected += "  [... 5 more rows ...]\n";
  EXPECT_EQ(describe_spool(path, "  "), expected);
}

#ifdef _WIN32
/// The system's command interpreter, which every Windows has.
fs::path command_interpreter() {
  std::wstring folder(MAX_PATH, L'\0');
  // On success the call returns the length without the final null, and the string shrinks to that.
  // On failure it returns 0, which leaves the bare name "cmd.exe".
  folder.resize(::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size())));
  return fs::path(folder) / "cmd.exe";
}

/// The output of a run of `script` under cmd.exe, or the failure it ends with.
std::string run_script(const std::string& script, std::string_view input = {}) {
  try {
    KezCommand command(command_interpreter());
    // /d keeps cmd.exe from running AutoRun commands of the machine, which could add output. /c
    // runs the script and then exits.
    command.arg("/d").arg("/c").arg(script).env("KEZ_FRAME_VALUE", "set by the run");
    if (!input.empty())
      command.standard_input(input);
    const RunOutput output = run_kez(command, "a run");
    return fmt::format("{} out={} err={}", debug_form(output.status),
                       debug_form(text_of(output.stdout_capture)),
                       debug_form(text_of(output.stderr_capture)));
  } catch (const ScenarioFailure& failure) {
    // A failure comes back as a string like a normal result does, so a test compares one value
    // whichever way the run ended.
    return failure.what();
  }
}

TEST(run_kez, captures_exit_code_output_input_and_environment) {
  struct Case {
    std::string script;
    std::string input;
    std::string expected;
  };
  // cmd's echo prints the blanks before an operator. So "out&" has none, while "err 1>&2" gives
  // "err " with a trailing space in the expected text.
  const Case cases[] = {
      {"exit 3", "", R"(ExitStatus(code: 3) out="" err="")"},
      {"echo out& echo err 1>&2", "", R"(ExitStatus(code: 0) out="out\r\n" err="err \r\n")"},
      // The command's own variables reach the child, whatever their case.
      {"echo %kez_frame_value%", "", R"(ExitStatus(code: 0) out="set by the run\r\n" err="")"},
      {"more", "line from the suite\r\n",
       R"(ExitStatus(code: 0) out="line from the suite\r\n" err="")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_script(c.script, c.input), c.expected) << c.script;
}

TEST(run_kez, removes_and_replaces_variables_without_regard_to_case) {
  // The variable is set in the suite's own environment, so the first run below shows plain
  // inheritance and the other two show what the command changes about it.
  const ScopedEnv inherited("KEZ_FRAME_INHERITED", "from the suite");
  // The command is taken by value, so the arguments go to a private copy and both a temporary and
  // the result of a chained call can be passed.
  const auto echo = [](KezCommand command) {
    command.arg("/d").arg("/c").arg("echo [%KEZ_FRAME_INHERITED%]");
    return text_of(run_kez(command, "a run").stdout_capture);
  };
  EXPECT_EQ(echo(KezCommand(command_interpreter())), "[from the suite]\r\n");
  EXPECT_EQ(echo(KezCommand(command_interpreter()).env("kez_frame_inherited", "replaced")),
            "[replaced]\r\n");
  // On a command line, cmd.exe leaves %NAME% as typed when the variable is not defined. The
  // literal text is therefore the proof that it was removed, even though env_remove got another
  // spelling.
  EXPECT_EQ(echo(KezCommand(command_interpreter()).env_remove("Kez_Frame_Inherited")),
            "[%KEZ_FRAME_INHERITED%]\r\n");
}

TEST(run_kez, names_a_program_that_cannot_start) {
  const FixtureHome home;
  const std::string message = [&] {
    try {
      run_kez(KezCommand(home.path() / "missing.exe"), "a run");
    } catch (const ScenarioFailure& failure) {
      return std::string(failure.what());
    }
    return std::string("no failure");
  }();
  // The message is the label given to run_kez followed by the system's own text for the error.
  EXPECT_EQ(message, fmt::format("a run: {}", windows_error(ERROR_FILE_NOT_FOUND)));
}
#else
// Opening a fifo could block, so the type must be checked first. The two probes treat such a spool
// as having no rows, 0 and nullopt, and describe_spool is the one that gives the reason.
TEST(spool_probes, never_open_a_spool_that_is_not_a_regular_file) {
  const FixtureHome home;
  const fs::path perch = home.path() / "kezery" / "p";
  create_directory_tree(perch);
  ::mkfifo((perch / "spool.db").c_str(), 0644);
  EXPECT_EQ(version_change_count(home.path(), "p"), 0);
  EXPECT_EQ(latest_version_change_body(home.path(), "p"), std::nullopt);
  EXPECT_EQ(describe_spool(perch / "spool.db", ""), "cannot be read: not a regular file\n");
}

/// The failure a run of `script` under /bin/sh ends with, or its status.
std::string run_script(const std::string& script) {
  try {
    const RunOutput output = run_kez(KezCommand("/bin/sh").arg("-c").arg(script), "a run");
    return debug_form(output.status);
  } catch (const ScenarioFailure& failure) {
    return failure.what();
  }
}

TEST(run_kez, ends_everything_the_run_started_and_names_what_outlived_it) {
  // As a subreaper, this process inherits orphaned descendants in place of init. The sleeper thus
  // stays below it after the shell has exited, where it can be found and reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto started = std::chrono::steady_clock::now();
  // Out of the group and the session, with the outputs closed.
  const std::string message =
      run_script("setsid sleep 30 </dev/null >/dev/null 2>&1 & sleep 0.2; exit 0");
  // Only the beginning and the end of the message are fixed, because what stands between them
  // differs from run to run.
  EXPECT_TRUE(message.starts_with("a run: left 1 process running after it ended, now killed: "))
      << message;
  EXPECT_TRUE(message.ends_with(" \"sleep\"")) << message;
  // The sleeper would last 30 seconds, so finishing within 10 shows that it was killed and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(processes_below(::getpid()), std::vector<pid_t>{});
  // An ordinary run afterwards must succeed, so nothing left from the earlier one is blamed on it.
  EXPECT_EQ(run_script("exit 0"), "ExitStatus(code: 0)");
}

TEST(run_kez, reports_a_death_by_signal_with_its_name) {
  // $$ is the shell's own process id, so the shell itself dies by the signal and the status holds
  // no exit code.
  EXPECT_EQ(run_script("kill -ABRT $$"), "ExitStatus(signal: 6 (SIGABRT))");
  EXPECT_EQ(run_script("kill -TERM $$"), "ExitStatus(signal: 15 (SIGTERM))");
}

#endif

// The text has 8 bytes, exactly the 4 + 4 allowed, so nothing is cut and all of it is in the head.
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
  // Of 80 bytes, 20 fit at each end, but that falls inside a third line, so each side backs off to
  // two whole lines, 16 bytes. The rest is 80 - 32 = 48.
  const Excerpt cut = excerpt(text, 20, 20);
  EXPECT_EQ(cut.head, "line 01\nline 02\n");
  EXPECT_EQ(cut.tail, "line 09\nline 10\n");
  EXPECT_EQ(cut.left_out, 48u);
}

// Without line breaks to cut at, the cut falls back to a character boundary: 5 bytes hold two
// whole characters, 4 bytes, on each side. The remaining 32 must all be counted, so that the three
// parts add up to 40.
TEST(excerpt, never_cuts_inside_a_character) {
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "\u00E9";  // two bytes each, no line breaks
  const Excerpt cut = excerpt(text, 5, 5);
  EXPECT_EQ(cut.head, "\u00E9\u00E9");
  EXPECT_EQ(cut.tail, "\u00E9\u00E9");
  EXPECT_EQ(cut.head.size() + cut.left_out + cut.tail.size(), text.size());
}

// Equal texts do not even produce the two header lines, so an empty result can stand for "no
// difference".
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

#ifdef _WIN32
TEST(temporary_directory, names_the_directory_it_cannot_use) {
  // The scratch home has to exist before TMP is redirected, since making it afterwards would fail
  // in the very way under test.
  const FixtureHome scratch;
  const fs::path file = scratch.path() / "a-file";
  write_bytes(file, "");
  struct Case {
    std::string tmp;
    std::string expected;
  };
  const Case cases[] = {
      {R"(C:\nonexistent-kez-temp)",
       fmt::format(R"(cannot use the temporary directory C:\nonexistent-kez-temp (from TMP): {})",
                   windows_error(ERROR_FILE_NOT_FOUND))},
      {utf8_path(file),
       fmt::format("cannot use the temporary directory {} (from TMP): Not a directory",
                   utf8_path(file))},
  };
  for (const Case& c : cases) {
    // The variable is restored at the end of each round, so the next case and the removal of the
    // scratch home do not see the broken value.
    const ScopedEnv tmp("TMP", c.tmp.c_str());
    EXPECT_EQ(failure_of([] { const FixtureHome home; }), c.expected);
  }
}
#else
TEST(temporary_directory, names_the_directory_it_cannot_use) {
  const FixtureHome scratch;
  const fs::path file = scratch.path() / "a-file";
  write_bytes(file, "");
  struct Case {
    std::string tmpdir;
    std::string expected;
  };
  // The first path does not exist and the second is a file where a directory is needed, so the
  // system gives a different reason for each.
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
  // Root bypasses the permission bits, so the locked directory would accept the new home and the
  // expected failure would not come.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root may write into any directory";
  const FixtureHome scratch;
  const fs::path locked = scratch.path() / "locked";
  create_directory_tree(locked);
  ::chmod(locked.c_str(), S_IRUSR | S_IXUSR);
  // With read and search permission but no write permission, the directory passes as usable and
  // only creating something in it fails. That is why the message differs from the ones in the test
  // above.
  const ScopedEnv tmpdir("TMPDIR", locked.c_str());
  EXPECT_EQ(failure_of([] { const FixtureHome home; }),
            fmt::format("cannot create a fixture home in {}: Permission denied", locked.string()));
}

#endif

// Only the first line of a body is shown, and rows from other senders are skipped, so the ids
// listed are 1 and 3. The sentinel's 20 bytes are the length of {"version":"1.10.9"}.
TEST(describe_home, lists_files_sentinel_and_version_change_rows) {
  const FixtureHome home;
  write_perch(home.path(), "test-kez");
  write_sentinel(home.path(), "1.10.9");
  {
    // SQLite creates a missing database file but not its folder, so the perch has to be written
    // first.
    sqlite3* handle = nullptr;
    ::sqlite3_open(utf8_path(home.path() / "kezery" / "test-kez" / "spool.db").c_str(), &handle);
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
  // Two sizes are measured because they depend on how the files are written. This happens after
  // the block with the connection, when the spool is no longer being changed.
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

// The fake spool is 32 bytes of text. SQLite reads the header at the first access and reports that
// it is not a database, and this reason appears where the rows would be, while the rest of the
// description stays complete.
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
  // With no files there is also no spool section, just the note on the files and the absent
  // sentinel.
  const FixtureHome empty;
  EXPECT_EQ(describe_home(empty.path()),
            fmt::format("  fixture home {}:\n    (no files)\n  sentinel: absent\n",
                        empty.path().string()));
}

}  // namespace
