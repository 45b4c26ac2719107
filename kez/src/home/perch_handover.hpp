#pragma once

#include <cstddef>

#include "sys/dir_fd.hpp"

namespace kez {

/// True when the perch has a spool holding at least one message.
bool has_queued_messages(const DirFd& product_home, const DirFd& perch);

/// Queues a copy of every message still in the spool of perch from in the spool of perch to,
/// oldest first, with its sender and body, and returns how many. from keeps its messages: it is
/// removed afterwards, so that dying in between repeats a message rather than losing it.
/// Throws std::runtime_error or std::system_error, having copied nothing or only a prefix.
std::size_t copy_queued_messages(const DirFd& product_home, const DirFd& from, const DirFd& to);

}  // namespace kez
