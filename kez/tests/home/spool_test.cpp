#include "home/spool.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::read_spool;
using kez::testing::SpoolRow;
using kez::testing::TempDir;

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

}  // namespace
}  // namespace kez
