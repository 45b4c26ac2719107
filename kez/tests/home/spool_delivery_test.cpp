/*
 * Checks how queued messages are taken from a perch's spool, an SQLite file, and handed to a
 * callback. hand_over_queued gathers the oldest messages that fit a byte allowance and offers them
 * as one batch; they are removed if the callback returns true and kept if it returns false or
 * throws. The tests queue through enqueue_message and then read the spool file directly, so what
 * is reported can be compared with what is really left. A spool whose table has been altered is
 * refused before anything is offered.
 */
#include "home/spool_delivery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::PerchHome;
using kez::testing::read_spool;
using kez::testing::SpoolRow;

void queue(const PerchHome& h, std::string_view body) {
  enqueue_message(h.home, h.perch, kVersionChangeSender, body);
}

// What the spool holds, oldest first.
std::vector<std::string> bodies_in(const PerchHome& h) {
  std::vector<std::string> all;
  for (const SpoolRow& row : read_spool(h.spool)) {
    all.push_back(row.body);
  }
  return all;
}

std::vector<std::string> bodies_of(const QueuedBatch& batch) {
  std::vector<std::string> bodies;
  for (const QueuedMessage& message : batch.messages) {
    bodies.push_back(message.body);
  }
  return bodies;
}

TEST(spool_delivery, an_empty_spool_offers_nothing) {
  const PerchHome h;
  const Spool spool(h.home, h.perch);
  EXPECT_FALSE(spool_has_messages(spool));
  // The assignment in the callback both records the call and returns true, so an empty batch that
  // was offered would be noticed.
  bool called = false;
  EXPECT_EQ(hand_over_queued(spool, 100, 2, [&](const QueuedBatch&) { return called = true; }),
            HandedOver{});
  EXPECT_FALSE(called);
}

TEST(spool_delivery, hands_over_oldest_first_within_the_allowance_and_removes_them) {
  struct Case {
    std::string name;
    std::vector<std::string> queued;
    std::size_t max_bytes;
    std::vector<std::string> offered;
    // Messages too large to fit even alone. They stay in the spool but do not hold back those
    // behind them, unlike a message that merely has to wait.
    std::size_t oversized;
    std::vector<std::string> left;
  };
  // The allowance is inclusive: 3 + 2 + 3 = 8 fits in 8. In the second case "c" would fit after
  // "aaa", 3 + 2 + 1 = 6, but it waits so as not to overtake "bbb". In the third, the 13 bytes of
  // "much too long" can never fit in 6, so it is passed over and "aaa" and "b" fill the allowance
  // exactly.
  for (const Case& c : std::vector<Case>{
           {"all fit", {"aaa", "bbb"}, 8, {"aaa", "bbb"}, 0, {}},
           // 3 + 2 + 3 = 8 > 7: the second waits, and so does everything after it.
           {"the separator counts", {"aaa", "bbb", "c"}, 7, {"aaa"}, 0, {"bbb", "c"}},
           {"too large alone",
            {"aaa", "much too long", "b"},
            6,
            {"aaa", "b"},
            1,
            {"much too long"}},
           // Counted although nothing is handed over, so that it is said.
           {"only one, too large", {"much too long"}, 6, {}, 1, {"much too long"}},
       }) {
    SCOPED_TRACE(c.name);
    const PerchHome h;
    for (const std::string& body : c.queued) {
      queue(h, body);
    }
    const Spool spool(h.home, h.perch);
    ASSERT_TRUE(spool_has_messages(spool));
    // Stays empty if the callback is not run, which is also what the last case expects.
    QueuedBatch offered;
    const HandedOver done = hand_over_queued(spool, c.max_bytes, 2, [&](const QueuedBatch& b) {
      offered = b;
      return true;
    });
    EXPECT_EQ(bodies_of(offered), c.offered);
    EXPECT_EQ(done, (HandedOver{.removed = c.offered.size(), .oversized = c.oversized}));
    EXPECT_EQ(bodies_in(h), c.left);
  }
}

// A refusal returns normally with nothing removed, while an exception reaches the caller. The
// second call can throw just because the first left the messages in place to be offered again.
TEST(spool_delivery, a_failed_hand_over_keeps_every_message) {
  const PerchHome h;
  queue(h, "one");
  queue(h, "two");
  const Spool spool(h.home, h.perch);
  EXPECT_EQ(hand_over_queued(spool, 100, 2, [](const QueuedBatch&) { return false; }).removed, 0u);
  EXPECT_THROW(hand_over_queued(
                   spool, 100, 2,
                   [](const QueuedBatch&) -> bool { throw std::runtime_error("write failed"); }),
               std::runtime_error);
  EXPECT_EQ(bodies_in(h), (std::vector<std::string>{"one", "two"}));
}

TEST(spool_delivery, a_spool_without_the_table_holds_nothing) {
  const PerchHome h;
  // SQLite opens a file of zero bytes as an empty database, so the table is absent. That counts as
  // no messages, not as a wrong shape.
  kez::testing::write_text(h.spool, "");
  const Spool spool(h.home, h.perch);
  EXPECT_FALSE(spool_has_messages(spool));
  EXPECT_EQ(hand_over_queued(spool, 100, 2, [](const QueuedBatch&) { return true; }), HandedOver{});
}

// Each spool holds "one", queued by kez, before the change.
TEST(spool_delivery, takes_nothing_from_a_spool_kez_did_not_shape) {
  struct Case {
    std::string name;
    std::string change;
  };
  // In each of these, removing a message by its id could not be relied on. The triggers leave or
  // restore the row, so it would be delivered again; a NULL id never equals anything in SQL, so no
  // row would match; deleting the shared id 1 would take "two" along with "one". SQLite does not
  // make INTEGER PRIMARY KEY DESC an alias of the rowid, so there the two can differ.
  for (const Case& c : std::vector<Case>{
           {"a trigger that ignores the delete",
            "CREATE TRIGGER keep BEFORE DELETE ON messages BEGIN SELECT RAISE(IGNORE); END"},
           {"a trigger that puts the row back",
            "CREATE TRIGGER back AFTER DELETE ON messages BEGIN INSERT INTO messages "
            "(from_id, body) VALUES (old.from_id, old.body); END"},
           {"a text id",
            "DROP TABLE messages; CREATE TABLE messages (id TEXT, from_id TEXT, body TEXT); "
            "INSERT INTO messages VALUES ('a', 'version-change', 'one')"},
           {"a null id",
            "DROP TABLE messages; CREATE TABLE messages (id INTEGER, from_id TEXT, body TEXT); "
            "INSERT INTO messages VALUES (NULL, 'version-change', 'one')"},
           {"two rows sharing an id",
            "DROP TABLE messages; CREATE TABLE messages (id INTEGER, from_id TEXT, body TEXT); "
            "INSERT INTO messages VALUES (1, 'version-change', 'one'), (1, 'x', 'two')"},
           {"an id that is not the rowid",
            "DROP TABLE messages; CREATE TABLE messages (id INTEGER PRIMARY KEY DESC, from_id "
            "TEXT, body TEXT); INSERT INTO messages VALUES (1, 'version-change', 'one')"},
           {"a table without rowid",
            "DROP TABLE messages; CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, "
            "body TEXT) WITHOUT ROWID; INSERT INTO messages VALUES (1, 'version-change', 'one')"},
           {"a view", "ALTER TABLE messages RENAME TO m; CREATE VIEW messages AS SELECT * FROM m"},
       }) {
    SCOPED_TRACE(c.name);
    const PerchHome h;
    queue(h, "one");
    kez::testing::execute_sql(h.spool, c.change);
    const Spool spool(h.home, h.perch);
    bool called = false;
    // The refusal has to come before the callback, since a message already handed over could not
    // be taken back.
    EXPECT_THROW(hand_over_queued(spool, 100, 2, [&](const QueuedBatch&) { return called = true; }),
                 SpoolShapeError);
    EXPECT_FALSE(called);
    // At least one, not exactly one, because the case with a shared id holds two rows.
    EXPECT_GE(kez::testing::query_number(h.spool, "SELECT count(*) FROM messages"), 1);
  }
}

}  // namespace
}  // namespace kez
