#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "sys/dir_fd.hpp"

struct sqlite3;

namespace kez {

/// How long one spool of an ended perch may keep a hand-over waiting: another program holding it
/// leaves its messages for the next session start rather than holding this one up.
inline constexpr std::chrono::milliseconds kHandOverBusyTimeout{250};

/// Most bytes of message bodies moved in one step; a single larger body moves alone.
inline constexpr std::size_t kHandOverStepBytes = std::size_t{1} << 20;

/// True when the perch has a spool holding at least one message; waits for a writer at most
/// busy_timeout. Throws std::runtime_error when the spool cannot be read in time.
bool has_queued_messages(const DirFd& product_home, const DirFd& perch,
                         std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

/// Moves every message in the spool of the ended perch `from` into the spool of perch `to`
/// (named to_name in kezery), oldest first, with sender, body and time, and returns how many.
///
/// The move is made so that no kill, failure or folder that cannot be removed afterwards makes it
/// repeat: `from`'s spool first names the move (a random token and to_name, table kez_handover);
/// then each step, holding `from`'s write lock so that no `kez deliver` takes the same rows,
/// commits the rows into `to` together with how far the token got (table kez_adopted), and then
/// removes them from `from`. A step cut short between the two commits is settled by whoever opens
/// `from` next (settle_handover): the rows `to` records are removed from `from`, never copied
/// again. Steps move at most kHandOverStepBytes, so memory stays bounded whatever the spool
/// holds. Stops before deadline, leaving the rest for later. Throws std::runtime_error or
/// std::system_error, having moved nothing or whole steps only.
std::size_t hand_over_messages(const DirFd& product_home, const DirFd& kezery, const DirFd& from,
                               std::string_view to_name, const DirFd& to,
                               std::chrono::steady_clock::time_point deadline);

/// Inside a write transaction on the spool connection db of a perch in kezery: when a hand-over
/// named in it was cut short after its rows reached the target, removes those rows, so that they
/// are neither delivered from here nor handed over again. A target that is gone (and with it the
/// record of what it took) leaves the rows in place: heard again rather than lost.
void settle_handover(sqlite3* db, const DirFd& product_home, const DirFd& kezery);

}  // namespace kez
