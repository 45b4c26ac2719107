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

perch [--end]
  The host's SessionStart hook. Reads the payload as hook-idle does and, under
  the home's lock, registers the session's perch: kezery/session-ID/ with
  info.json {"session_id":ID,"mode":"listen","pid":PID} and an empty ready
  file. PID is the process running the session: the hook's parent, or the
  first ancestor that is not a shell when the host ran the hook through one.
  Running it again changes nothing but a changed pid. It also removes every
  perch whose pid names a process that has ended, after copying the messages
  still queued in it into the new perch's spool. With --end (the SessionEnd
  hook) it removes the session's own perch instead, or, when messages are
  still queued there, only its ready file, so that the next session takes
  them over.
  Never writes to stdout; other arguments are ignored. Exits 0, or 1 with a
  line on stderr when the perch could not be registered or removed.

deliver
  The host's UserPromptSubmit hook, and a SessionStart hook for notices queued
  before the session started. Reads the payload (session_id and
  hook_event_name). When the session's perch has messages queued, it prints
  one line, {"hookSpecificOutput":{"hookEventName":EVENT,
  "additionalContext":BLOCKS}}, the queued blocks oldest first, separated by
  a blank line, at most 10000 bytes (the rest waits for the next prompt), and
  removes them in the spool transaction that read them, once stdout took the
  line. With nothing queued it prints nothing. Two prompts that race deliver
  each message once. Exits 0; 1 with a line on stderr when stdout could not
  be written (the messages stay queued), the spool could not be read, or the
  event is neither UserPromptSubmit nor SessionStart. Arguments are ignored.

version-remind VERSION
  Records VERSION, a semantic version such as 1.10.9, as the last version the
  user saw, also when it is lower than the recorded one. Nothing is written
  when VERSION is not valid.

status [--session ID | --payload FILE] [--json]
  Shows what kez sees, without writing anything: the product home, the running
  version and where it came from, the sentinel's bytes and how kez reads them,
  each perch (session, mode, ready, whether its pid is alive, version-change
  rows in its spool), the perch a notice for session ID would go to, and what
  hook-idle would do now and why. --payload FILE takes ID from a hook's JSON
  payload in FILE, or on stdin for -. --json prints the same as one JSON
  object.

release-check [--plugin-root DIR] --platform NAME...
  Checks the plugin in DIR (default: the current folder) as it will ship, for
  the plugin's own CI; it reads only DIR, never the environment. The manifest
  .claude-plugin/plugin.json must be a JSON object with a "name" and a
  "version" that is a semantic version (1.2.0, not v1.2.0). CHANGELOG.md must
  have a heading "## [VERSION] - YYYY-MM-DD" for that version; every heading
  kez would skip, read without a date or with a date no calendar has, or read
  twice for one version is named with its line. hooks/hooks.json must wire
  SessionStart, Stop, UserPromptSubmit and SessionEnd to the launcher read
  into the hook's shell, set -- ARGS; . "${CLAUDE_PLUGIN_ROOT}/kez/launch",
  with ARGS perch, hook-idle, deliver and perch --end, each command ending
  with " # NAME", the manifest's name, so that it is this plugin's own. For
  each --platform (linux-x86_64, linux-arm64, macos-x86_64, macos-arm64,
  windows-x86_64; repeat it), kez/NAME/kez (kez.exe on Windows) must be a
  regular file its owner may run whose header names that system's format
  and processor. Each problem is one line on stderr starting with
  "kez release-check: ", then their number, and the exit status is 1; a
  plugin without problems gets one line of summary on stdout and 0. kez
  status names the manifest's and the changelog's problems the same way.

Environment:
  QMB_HOME                  product home; when unset or empty,
                            $CLAUDE_PLUGIN_DATA, else $HOME/.qmb
  CLAUDE_PLUGIN_DATA        the data folder the host gives this plugin: the
                            product home unless QMB_HOME is set, so each
                            plugin keeps its own versions and perches
  HOME                      gives the last default product home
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
  $QMB_HOME/kezery/ID/ready         present while the perch's session is up
  $QMB_HOME/kezery/ID/spool.db      the perch's spool (SQLite, table messages)
  $QMB_HOME/.kez.lock               taken by runs that change the sentinel

Exit status:
  0  success; hook-idle always exits 0
  1  version-remind: VERSION is not a valid semantic version or could not be
     recorded; status: the product home or the --payload file cannot be
     read; release-check: the plugin has a problem; any command: stdout
     could not be written; perch and deliver: see above (they never exit 2,
     which the host reads as "block"). Each
     failure is one line on stderr starting with the subcommand's prefix
     ("kez status: ")
  2  usage error: an unknown or missing subcommand, a missing or unknown
     argument, a --platform kez is not built for)";

}  // namespace kez
