// OS seam: included by kez, implemented in sys/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kez {

/// The process that runs the session a hook was started for: the hook's parent, or, when the
/// parent is a shell (sh, dash, bash, zsh, ksh, mksh, ash, busybox), the first ancestor that is
/// not one, looking at most three levels up.
///
/// The host starts a hook command through `sh -c`, and Debian's dash forks for the command
/// instead of replacing itself, so the hook's own parent is a shell that ends the moment the
/// hook does; recording it would make a live session's perch look abandoned. On Windows the host
/// goes through Git Bash (whose bash.exe starts another bash.exe), so the same names with ".exe"
/// count as shells, and cmd.exe too, which waits for its one command the same way; a parent is
/// followed only while it started before its child (Windows reuses the id of one that ended).
/// On POSIX systems without /proc the parent is taken as it is.
/// When the host itself is process 1 (the host in a container), it is taken as the host unless
/// it is an init system (systemd, init, tini, dumb-init, ...), which adopts orphans and hosts no
/// session.
std::int64_t host_process_id();

/// What tells process pid apart from a later process given the same id: on Linux the boot and
/// its start time ("<boot id>/<clock ticks after boot>", from /proc); nullopt where the system
/// gives nothing kez reads, or the process is gone or hidden.
std::optional<std::string> process_start_mark(std::int64_t pid);

/// The pid namespace kez runs in (Linux: "pid:[4026531836]"); ids recorded in another one name
/// other processes here. Nullopt where there is none to read.
std::optional<std::string> own_pid_namespace();

}  // namespace kez
