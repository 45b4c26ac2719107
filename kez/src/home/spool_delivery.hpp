#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "home/spool.hpp"

namespace kez {

/// One row of a spool's messages table.
struct QueuedMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;

  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

/// What hand_over_queued offers: the oldest messages that fit together, and how many it passed
/// over because a body alone is larger than the whole allowance.
struct QueuedBatch {
  std::vector<QueuedMessage> messages;  ///< oldest first
  std::size_t oversized = 0;            ///< left in the spool, never offered

  friend bool operator==(const QueuedBatch&, const QueuedBatch&) = default;
};

/// What hand_over_queued did: messages removed, and messages passed over as larger than the
/// whole allowance (counted also when nothing was handed over).
struct HandedOver {
  std::size_t removed = 0;
  std::size_t oversized = 0;

  friend bool operator==(const HandedOver&, const HandedOver&) = default;
};

/// A spool kez cannot take messages from without risking a repeat or a loss: its messages table
/// is not the shape kez makes (a view, an id that is not the rowid, triggers), or a delete did
/// not remove exactly the row asked for. Nothing is taken from it.
class SpoolShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Takes a batch to its reader; true once the reader has it, false (or a throw) when not.
using HandOver = std::function<bool(const QueuedBatch&)>;

/// Throws SpoolShapeError, naming what is foreign, unless the messages table of the spool
/// connection db has the shape kez makes: a table whose id is the rowid, without triggers.
void require_kez_shape(sqlite3* db);

/// Run inside hand_over_queued's transaction before it reads anything.
using BeforeReading = std::function<void()>;

/// True when the spool holds at least one message. Reads without waiting for a writer's lock to
/// go away and takes none itself, so the common answer, no, costs one read.
bool spool_has_messages(const Spool& spool);

/// Hands the oldest messages over and removes them, in one write transaction that any other
/// reader or writer of the spool waits for: two runs never hand over the same message.
///
/// Messages are taken oldest first while their bodies, with separator_bytes between two, stay
/// within max_bytes; the first that does not fit ends the batch, so order is kept, except that a
/// body larger than max_bytes on its own is passed over and counted. When the batch is empty
/// (nothing queued, or only oversized messages) hand_over is not called. Otherwise the batch's
/// messages are deleted, each checked to be exactly one row that is then gone, before hand_over
/// is called, and the deletion is committed only when it returns true; when it returns false or
/// throws, nothing is deleted. Throws SpoolShapeError, taking nothing, for a spool kez did not
/// shape, and std::runtime_error on SQLite errors, leaving every message queued.
HandedOver hand_over_queued(const Spool& spool, std::size_t max_bytes, std::size_t separator_bytes,
                            const HandOver& hand_over,
                            const BeforeReading& before_reading = nullptr);

}  // namespace kez
