#include "cmd/deliver.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/hook_input.hpp"
#include "cmd/idle_decision.hpp"
#include "cmd/report.hpp"
#include "cmd/version_check.hpp"
#include "home/layout.hpp"
#include "home/notice_origin.hpp"
#include "home/perch.hpp"
#include "home/perch_handover.hpp"
#include "home/spool.hpp"
#include "home/spool_delivery.hpp"
#include "sys/dir_fd.hpp"
#include "text/hook_output.hpp"
#include "text/notice_for_model.hpp"

namespace kez {
namespace {

// Every step that finds nothing ends the run quietly: this runs before each
// prompt, and nearly always there is nothing to deliver.
std::optional<DirFd> open_existing_home(const std::filesystem::path& product_home) {
  try {
    return DirFd::open_path(product_home, false);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    throw;
  }
}

bool deliver(const HookEnvironment& env, const DirFd& home, const DirFd& kezery,
             const DirFd& perch_dir, std::string_view event, std::ostream& out, std::ostream& err) {
  const Spool spool(home, perch_dir);
  if (!spool_has_messages(spool)) {
    return true;
  }
  const NoticeOrigin origin = find_notice_origin(env);
  bool written = true;
  const HandedOver done = hand_over_queued(
      spool, kMaxContextBytes, kBlockSeparator.size(),
      [&](const QueuedBatch& batch) {
        std::vector<std::string> bodies;
        bodies.reserve(batch.messages.size());
        for (const QueuedMessage& message : batch.messages) {
          bodies.push_back(message.body);
        }
        // The spool keeps each notice as the stop queued it; the model gets it
        // naming its plugin and a changelog path its own tools can open.
        // Checked to have reached stdout before the removal is committed: a
        // stream that failed (a full disk, a reader gone, a stdout the caller
        // closed) keeps every message queued.
        out << additional_context_output(
            event, blocks_for_model(bodies, origin, kMaxContextBytes, kBlockSeparator.size()));
        out.flush();
        written = out.good();
        return written;
      },
      // Rows a hand-over cut short already put in another spool leave this
      // one first, in the same transaction: never heard twice.
      [&] { settle_handover(spool.connection(), home, kezery); });
  if (!written) {
    report(err, kDeliverPrefix, "cannot write to stdout; the queued messages stay in the spool");
    return false;
  }
  const std::size_t oversized = done.oversized;
  if (oversized > 0) {
    report(err, kDeliverPrefix,
           fmt::format("{} queued message{} larger than the {} bytes the host takes whole; left "
                       "in {}",
                       oversized, oversized == 1 ? " is" : "s are", kMaxContextBytes,
                       perch_dir.path_of(kSpoolName).string()));
  }
  return true;
}

}  // namespace

int run_deliver(const HookEnvironment& env, std::istream& in, std::ostream& out,
                std::ostream& err) {
  const HookPayload payload = read_hook_payload(in);
  const std::string event = payload.hook_event_name.value_or(std::string{});
  if (!takes_additional_context(event)) {
    throw std::runtime_error("the payload's hook_event_name \"" + event +
                             "\" is not UserPromptSubmit or SessionStart; nothing delivered");
  }
  if (!payload.session_id || payload.session_id->empty() || !env.home) {
    return 0;
  }
  // A session started on an upgraded plugin hears of it with this prompt,
  // not after its first stop: the stop's own check runs first.
  check_version_for_prompt(env, *payload.session_id, kDeliverPrefix, err);
  const std::optional<DirFd> home = open_existing_home(*env.home);
  if (!home) {
    return 0;
  }
  const std::optional<DirFd> kezery = open_kezery(*home);
  if (!kezery) {
    return 0;
  }
  // The perch hook-idle queues into for this session: the same ranking.
  const std::optional<std::string> perch_id =
      choose_perch(list_perches(*kezery), *payload.session_id);
  if (!perch_id) {
    return 0;
  }
  const std::optional<DirFd> perch_dir = kezery->open_dir(*perch_id);
  if (!perch_dir || !perch_dir->entry(kSpoolName)) {
    return 0;
  }
  return deliver(env, *home, *kezery, *perch_dir, event, out, err) ? 0 : 1;
}

}  // namespace kez
