#include "home/spool.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_spool;
using kez::testing::SpoolRow;
using kez::testing::TempDir;
using kez::testing::write_text;

TEST(spool, creates_the_table_and_appends_in_order) {
  TempDir perch;
  const std::string tricky = "it's \"quoted\"'); DROP TABLE messages; --";

  EXPECT_EQ(enqueue_message(perch.path(), kVersionChangeSender, "first"), 1);
  EXPECT_EQ(enqueue_message(perch.path(), kVersionChangeSender, tricky), 2);

  EXPECT_EQ(read_spool(perch.path() / "spool.db"),
            (std::vector<SpoolRow>{{1, "version-change", "first", true},
                                   {2, "version-change", tricky, true}}));
}

TEST(spool, throws_when_the_database_cannot_be_opened) {
  TempDir perch;
  std::filesystem::create_directory(perch.path() / "spool.db");

  EXPECT_THROW(enqueue_message(perch.path(), kVersionChangeSender, "body"), std::runtime_error);
}

TEST(spool, counts_one_senders_messages_without_writing) {
  TempDir perch;
  const std::filesystem::path db = spool_path(perch.path());
  enqueue_message(perch.path(), kVersionChangeSender, "first");
  enqueue_message(perch.path(), "someone-else", "other");
  enqueue_message(perch.path(), kVersionChangeSender, "second");
  const auto size = std::filesystem::file_size(db);
  const auto modified = std::filesystem::last_write_time(db);

  EXPECT_EQ(count_messages_read_only(db, kVersionChangeSender), 2);
  EXPECT_EQ(count_messages_read_only(db, "nobody"), 0);

  EXPECT_EQ(kez::testing::sorted_names(perch.path()), std::vector<std::string>{"spool.db"});
  EXPECT_EQ(std::filesystem::file_size(db), size);
  EXPECT_EQ(std::filesystem::last_write_time(db), modified);
}

TEST(spool, read_only_count_of_an_empty_database_is_zero) {
  TempDir perch;
  write_text(spool_path(perch.path()), "");

  EXPECT_EQ(count_messages_read_only(spool_path(perch.path()), kVersionChangeSender), 0);
  EXPECT_EQ(std::filesystem::file_size(spool_path(perch.path())), 0u);
}

TEST(spool, read_only_count_never_creates_and_throws_on_what_it_cannot_read) {
  TempDir perch;
  const std::filesystem::path db = spool_path(perch.path());

  EXPECT_THROW(count_messages_read_only(db, kVersionChangeSender), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(db));

  write_text(db, "not a database, only text that is long enough to hold a header........");
  EXPECT_THROW(count_messages_read_only(db, kVersionChangeSender), std::runtime_error);
}

}  // namespace
}  // namespace kez
