#!/usr/bin/env bash
# Stops the suite with a signal while kez hangs, and checks that it cleaned
# up: the suite ends by that signal at the first one, kez's whole process
# group and the helper it started in a session of its own are gone, and no
# fixture home is left in its TMPDIR. With "ended-sender", the signal comes
# from a shell that ends at once, as a user's `sh -c 'kill ...'` does: a
# sender the suite cannot look at any more is the user's, not kez's. With
# "during-probe" and the self-check's stand-in kez, the signal comes while the
# suite queries a spool whose messages are an endless view, after kez ended:
# the query must stop at once too.
#
# Usage: interrupt_check.sh <suite executable> <INT|TERM|HUP|QUIT> [ended-sender]
#        interrupt_check.sh <suite executable> <INT|TERM|HUP|QUIT> during-probe <stand-in kez>
set -euo pipefail

suite="$1"
signal="$2"
sender="${3:-}"
stand_in="${4:-}"
work="$(mktemp -d)"
suite_pid=""
cleanup() {
  if [[ -n "$suite_pid" ]]; then
    kill -KILL "$suite_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "interrupt_check ($signal): $*" >&2
  echo "--- the suite's output:" >&2
  cat "$work/output" >&2 || true
  exit 1
}

cp "$suite" "$work/version_changelog"
mkdir "$work/tmp"
# SIGQUIT's default action would leave a core file.
ulimit -c 0

# Starts the suite on one scenario in the background, with the environment
# given before the filter. Job control gives the suite a process group of its
# own and leaves SIGINT at its default, as a shell started from a terminal
# would.
start_suite() {
  local filter="$1"
  shift
  set -m
  env "$@" INTERRUPT_CHECK_DIR="$work" TMPDIR="$work/tmp" "$work/version_changelog" \
    --gtest_filter="version_changelog.$filter" >"$work/output" 2>&1 &
  suite_pid=$!
  set +m
}

# Waits up to 30 s for kez to write a file.
wait_for() {
  local file="$1" what="$2"
  for _ in $(seq 300); do
    [[ -s "$file" ]] && return 0
    sleep 0.1
  done
  fail "$what"
}

# Waits for the suite, which must end by the signal, leave nothing in its
# TMPDIR and print no failure context for the interrupted scenario.
expect_ended_by_signal() {
  local status=0 expected leftovers
  wait "$suite_pid" || status=$?
  suite_pid=""
  expected=$((128 + $(kill -l "$signal")))
  [[ "$status" -eq "$expected" ]] || fail "the suite ended with status $status, not $expected (SIG$signal)"
  leftovers="$(ls -A "$work/tmp")"
  [[ -z "$leftovers" ]] || fail "left in TMPDIR: $leftovers"
  if grep -q "context of the failure" "$work/output"; then
    fail "an interrupted scenario printed a failure context"
  fi
}

if [[ "$sender" == "during-probe" ]]; then
  # The stand-in, and a mark once it has ended: the suite is then left
  # querying the spool for seconds.
  cp "$stand_in" "$work/fault_kez"
  cat >"$work/kez" <<'KEZ'
#!/bin/sh
"$INTERRUPT_CHECK_DIR/fault_kez" "$@"
status=$?
echo "$status" >"$INTERRUPT_CHECK_DIR/kez-ended"
exit $status
KEZ
  chmod +x "$work/kez"
  mkdir "$work/out"
  start_suite single_step_mismatch_emits_block \
    SUITE_CHECK_FAULT=spool_messages_an_endless_view SUITE_CHECK_OUTPUT_DIR="$work/out"
  wait_for "$work/kez-ended" "kez never ended"
  sleep 0.5
  started=$(date +%s%N)
  kill "-$signal" "$suite_pid"
  expect_ended_by_signal
  took_ms=$((($(date +%s%N) - started) / 1000000))
  # Well inside the seconds the probe would still have run for.
  ((took_ms < 3000)) || fail "the suite took $took_ms ms to end after SIG$signal"
  echo "interrupt_check ($signal): the suite stopped its probe and ended by SIG$signal in $took_ms ms"
  exit 0
fi

# The suite runs the kez next to it: here one that hangs, with a grandchild
# in its process group.
cat > "$work/kez" <<'KEZ'
#!/bin/sh
echo $$ > "$INTERRUPT_CHECK_DIR/kez.pid"
setsid sleep 600 </dev/null >/dev/null 2>&1 &
echo $! > "$INTERRUPT_CHECK_DIR/helper.pid"
sleep 600 &
echo $! > "$INTERRUPT_CHECK_DIR/grandchild.pid"
wait
KEZ
chmod +x "$work/kez"

start_suite sentinel_equal_no_emit
wait_for "$work/grandchild.pid" "kez never started"
kez_pid="$(cat "$work/kez.pid")"
helper_pid="$(cat "$work/helper.pid")"

if [[ "$sender" == "ended-sender" ]]; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  sh -c 'kill "-$0" "$1"' "$signal" "$suite_pid"
else
  kill "-$signal" "$suite_pid"
fi
expect_ended_by_signal

# Every process of kez's group must be gone; one that is only waiting to be
# reaped (a zombie) has stopped.
survivors=""
for stat in /proc/[0-9]*/stat; do
  read -r line 2>/dev/null <"$stat" || continue
  # After the command name, which is in parentheses: state, ppid, pgrp.
  read -r state _ pgrp _ <<<"${line##*) }"
  if [[ "$pgrp" == "$kez_pid" && "$state" != "Z" ]]; then
    survivors+=" ${line%% *}"
  fi
done
[[ -z "$survivors" ]] || fail "still running in kez's process group:$survivors"
if [[ -r "/proc/$helper_pid/stat" ]]; then
  read -r line <"/proc/$helper_pid/stat" || true
  read -r state _ <<<"${line##*) }"
  [[ "$state" == "Z" ]] || fail "the helper kez started with setsid is still running"
fi

echo "interrupt_check ($signal): the suite ended by SIG$signal and left nothing behind"
