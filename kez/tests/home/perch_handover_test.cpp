/*
 * Checks how queued messages move from an ended perch's spool to another session's without being
 * lost or delivered twice. The two spools are separate databases, so a move needs two commits; a
 * token stored in the source as a claim (kez_handover) and in the target as a receipt
 * (kez_adopted) tells a later run whether an interrupted move had arrived. The tests rebuild that
 * interrupted state by hand and then let hand_over_messages or settle_handover resolve it.
 */
#include "home/perch_handover.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "home/spool.hpp"
#include "home/spool_delivery.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::execute_sql;
using kez::testing::query_number;
using kez::testing::read_spool;
using kez::testing::SpoolRow;
using kez::testing::TempDir;

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// kezery/ with the perches ended, next and later, in a home.
struct Perches {
  // Members are initialised in the order they are declared, so root must stay first, then home,
  // then kezery: each handle is opened through the one before it. Destruction runs backwards and
  // closes the handles before the folder is removed.
  Perches()
      : home(DirFd::open_path(root.path(), false)),
        kezery(home.open_or_create_dir("kezery")),
        ended(kezery.open_or_create_dir("ended")),
        next(kezery.open_or_create_dir("next")),
        later(kezery.open_or_create_dir("later")) {}

  std::filesystem::path spool(std::string_view id) const {
    return root.path() / "kezery" / std::string(id) / "spool.db";
  }
  // Returns the bodies in the order read_spool gives them, so a comparison covers order as well as
  // content.
  std::vector<std::string> bodies(std::string_view id) const {
    std::vector<std::string> all;
    for (const SpoolRow& row : read_spool(spool(id))) {
      all.push_back(row.body);
    }
    return all;
  }

  TempDir root;
  DirFd home;
  DirFd kezery;
  DirFd ended;
  DirFd next;
  DirFd later;
};

// The target already holds a message, which must stay ahead of the three that arrive; the count
// returned covers the moved ones alone, 3 and not 4.
TEST(perch_handover, moves_every_message_oldest_first_and_leaves_none_behind) {
  const Perches p;
  enqueue_message(p.home, p.next, "version-change", "already here");
  for (const char* body : {"one", "two", "three"}) {
    enqueue_message(p.home, p.ended, "version-change", body);
  }
  EXPECT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "next", p.next, kNoDeadline), 3u);
  EXPECT_EQ(p.bodies("next"), (std::vector<std::string>{"already here", "one", "two", "three"}));
  EXPECT_EQ(p.bodies("ended"), std::vector<std::string>{});
  EXPECT_FALSE(has_queued_messages(p.home, p.ended));
  // Nothing left: a second hand-over, to anyone, moves nothing.
  EXPECT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "later", p.later, kNoDeadline), 0u);
  EXPECT_EQ(p.bodies("later"), std::vector<std::string>{});
}

// The state a kill between the target's commit and the source's leaves:
// the rows in both, the source's claim naming the target.
void cut_short_after_the_target_committed(const Perches& p) {
  for (const char* body : {"one", "two"}) {
    enqueue_message(p.home, p.ended, "version-change", body);
  }
  // A complete hand-over comes first so that the target holds a genuine receipt. The source is
  // then put back by hand to how it stood before its own commit.
  ASSERT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "next", p.next, kNoDeadline), 2u);
  // The token is made during the hand-over, so it has to be read back from the target; an invented
  // one would not match the receipt.
  const std::string token = [&] {
    const auto db = kez::testing::open_database(p.spool("next"), SQLITE_OPEN_READONLY);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT token FROM kez_adopted", -1, &raw, nullptr);
    sqlite3_step(raw);
    std::string text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    sqlite3_finalize(raw);
    return text;
  }();
  // Restores the rows under ids 1 and 2, which they had before, and adds the claim that pairs the
  // token with the target's folder name.
  execute_sql(p.spool("ended"),
              "INSERT INTO messages (id, from_id, body) VALUES (1, 'version-change', 'one'), "
              "(2, 'version-change', 'two'); INSERT INTO kez_handover VALUES ('" +
                  token + "', 'next')");
}

// next holds the receipt for "one" and "two", so their copies in the source are dropped, not sent
// on. "three" was queued after the claim and is not covered by it, so it alone goes to later and
// the count is 1.
TEST(perch_handover, a_hand_over_cut_short_is_never_repeated_to_another_session) {
  const Perches p;
  cut_short_after_the_target_committed(p);
  enqueue_message(p.home, p.ended, "version-change", "three");
  EXPECT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "later", p.later, kNoDeadline), 1u);
  EXPECT_EQ(p.bodies("next"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p.bodies("later"), std::vector<std::string>{"three"});
  EXPECT_EQ(p.bodies("ended"), std::vector<std::string>{});
}

// The same leftover state, met by a delivery straight from the source. The last callback settles
// the claim before a batch is offered; that empties the table, so the batch callback must not run.
TEST(perch_handover, a_hand_over_cut_short_is_never_delivered_from_the_source) {
  const Perches p;
  cut_short_after_the_target_committed(p);
  const Spool spool(p.home, p.ended);
  bool called = false;
  hand_over_queued(
      spool, 10'000, 2, [&](const QueuedBatch&) { return called = true; },
      [&] { settle_handover(spool.connection(), p.home, p.kezery); });
  EXPECT_FALSE(called);
  EXPECT_EQ(p.bodies("ended"), std::vector<std::string>{});
  // The claim must go together with its rows. If it stayed, the next message, which gets id 1
  // again, could be taken for one already handed over.
  EXPECT_EQ(query_number(p.spool("ended"), "SELECT count(*) FROM kez_handover"), 0);
  // Ids start again at 1 in the emptied table; nothing settles them away.
  enqueue_message(p.home, p.ended, "version-change", "new one");
  const Spool again(p.home, p.ended);
  QueuedBatch offered;
  hand_over_queued(
      again, 10'000, 2,
      [&](const QueuedBatch& batch) {
        offered = batch;
        return true;
      },
      [&] { settle_handover(again.connection(), p.home, p.kezery); });
  // offered stays empty if the callback does not run, so the size is asserted before element 0 is
  // read.
  ASSERT_EQ(offered.messages.size(), 1u);
  EXPECT_EQ(offered.messages[0].body, "new one");
}

// With the target's folder gone, so is the receipt, and nothing shows that the messages arrived.
// The rule is to send them again: hearing a notice twice is accepted, losing it is not.
TEST(perch_handover, a_target_gone_with_its_record_means_heard_again_not_lost) {
  const Perches p;
  cut_short_after_the_target_committed(p);
  std::filesystem::remove_all(p.root.path() / "kezery" / "next");
  EXPECT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "later", p.later, kNoDeadline), 2u);
  EXPECT_EQ(p.bodies("later"), (std::vector<std::string>{"one", "two"}));
}

TEST(perch_handover, moves_in_steps_of_bounded_size_and_stops_at_the_deadline) {
  const Perches p;
  // Just over half a step, so two messages do not fit into one: if a step held 1000 bytes, each
  // would have 501 and a pair 1002. Moving four therefore takes several steps, and the call must
  // carry on past the first.
  const std::string large((kHandOverStepBytes / 2) + 1, 'x');
  for (int i = 0; i < 4; ++i) {
    enqueue_message(p.home, p.ended, "version-change", large + std::to_string(i));
  }
  // Past the deadline already: nothing moves, nothing is lost.
  EXPECT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "next", p.next,
                               std::chrono::steady_clock::now()),
            0u);
  EXPECT_EQ(p.bodies("ended").size(), 4u);
  EXPECT_EQ(hand_over_messages(p.home, p.kezery, p.ended, "next", p.next, kNoDeadline), 4u);
  EXPECT_EQ(p.bodies("next").size(), 4u);
  EXPECT_EQ(p.bodies("ended").size(), 0u);
}

// The trigger makes SQLite skip each delete without an error. Messages would then be copied and
// also remain in the source, to be moved again on each run. The foreign trigger must be noticed
// before anything is written, so both spools are checked to be unchanged.
TEST(perch_handover, takes_nothing_from_a_spool_kez_did_not_shape) {
  const Perches p;
  enqueue_message(p.home, p.ended, "version-change", "one");
  execute_sql(p.spool("ended"),
              "CREATE TRIGGER keep BEFORE DELETE ON messages BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_THROW(hand_over_messages(p.home, p.kezery, p.ended, "next", p.next, kNoDeadline),
               SpoolShapeError);
  EXPECT_EQ(p.bodies("ended"), std::vector<std::string>{"one"});
  EXPECT_EQ(p.bodies("next"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kez
