#pragma once

#include <string_view>

namespace kez {

// The whole manual: `kez --help` is what people read first, and the manual
// page is made from it.
inline constexpr std::string_view kHelpDetails = R"(
Subcommands in detail:

hook-idle
  The host's Stop hook. Reads one JSON object on stdin until end of input, 5
  seconds without a byte or 30 seconds in all; of it kez uses session_id and
  stop_hook_active, and ignores the other fields. When the running version is
  newer than the one recorded in the sentinel and a perch under kezery/ names
  the session, it queues one version-change notice in that perch's spool.db,
  then records the running version. A missing or unusable sentinel is replaced
  by the running version and nothing is queued; an older or equal running
  version, no perch for the session, stop_hook_active true or
  KEZ_ECHO_COMMUNE=1 change nothing. Extra arguments are ignored. It always
  exits 0 and never writes to stdout: each problem is reported on stderr as
  one line starting with "kez hook-idle: ".

version-remind VERSION
  Records VERSION, a semantic version such as 1.10.9, as the last version the
  user saw, also when it is lower than the recorded one. Nothing is written
  when VERSION is not valid.

status [--session ID] [--json]
  Shows what kez sees, without writing anything: the product home, the running
  version and where it came from, the sentinel's bytes and how kez reads them,
  each perch (session, mode, ready, whether its pid is alive, version-change
  rows in its spool), the perch a notice for session ID would go to, and what
  hook-idle would do now and why. --json prints the same as one JSON object.

Environment:
  QMB_HOME                  product home; $HOME/.qmb when unset or empty
  HOME                      gives the default product home
  CLAUDE_PLUGIN_ROOT        the plugin folder: CHANGELOG.md and
                            .claude-plugin/plugin.json
  QMB_OVERRIDE_PKG_VERSION  the running version; otherwise plugin.json's
                            "version". With neither a valid version,
                            hook-idle records and queues nothing and says
                            why on stderr
  KEZ_ECHO_COMMUNE          when 1, hook-idle does nothing

Files:
  $QMB_HOME/last-seen-version.json  the sentinel: {"version":"1.10.9"}
  $QMB_HOME/kezery/ID/info.json     a perch: session_id, mode, pid
  $QMB_HOME/kezery/ID/ready         present while the perch's listener is up
  $QMB_HOME/kezery/ID/spool.db      the perch's spool (SQLite, table messages)
  $QMB_HOME/.kez.lock               taken by runs that change the sentinel

Exit status:
  0  success; hook-idle always exits 0
  1  version-remind: VERSION is not a valid semantic version or could not be
     recorded; status: the product home cannot be read. Each failure is one
     line on stderr starting with the subcommand's prefix ("kez status: ")
  2  usage error: an unknown or missing subcommand, a missing or unknown
     argument)";

}  // namespace kez
