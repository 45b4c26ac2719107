#include "home/perch_handover.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "home/layout.hpp"
#include "home/spool.hpp"
#include "home/spool_delivery.hpp"

namespace kez {
namespace {

// Messages of an ended session are copied whole, however many there are;
// the spool of a single session never holds more than a few.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

bool has_queued_messages(const DirFd& product_home, const DirFd& perch) {
  if (!perch.entry(kSpoolName)) {
    return false;
  }
  return spool_has_messages(Spool(product_home, perch));
}

std::size_t copy_queued_messages(const DirFd& product_home, const DirFd& from, const DirFd& to) {
  std::vector<QueuedMessage> messages;
  {
    // Read in a write transaction that is then rolled back: the copy must
    // exist before anything leaves the old spool. One spool is open at a
    // time, so the reading one is closed before the other opens.
    const Spool source(product_home, from);
    hand_over_queued(source, kNoLimit, 0, [&](const QueuedBatch& batch) {
      messages = batch.messages;
      return false;
    });
  }
  if (messages.empty()) {
    return 0;
  }
  Spool target(product_home, to);
  for (const QueuedMessage& message : messages) {
    target.enqueue(message.from_id, message.body);
  }
  return messages.size();
}

}  // namespace kez
