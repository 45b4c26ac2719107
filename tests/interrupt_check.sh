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

if [[ "$sender" == "during-probe" ]]; then
  # The stand-in, and a mark once it has ended: the suite is then left
  # querying the spool for seconds.
  cp "$stand_in" "$work/fault_kez"
  cat >"$work/kez" <<'KEZ'
#!/bin/sh
"$INTERRUPT_CHECK_DIR/fault_kez" "$@"
status=$?
: >"$INTERRUPT_CHECK_DIR/kez-ended"
exit $status
KEZ
  chmod +x "$work/kez"
  mkdir "$work/out"
  set -m
  INTERRUPT_CHECK_DIR="$work" SUITE_CHECK_FAULT=spool_messages_an_endless_view \
    SUITE_CHECK_OUTPUT_DIR="$work/out" TMPDIR="$work/tmp" "$work/version_changelog" \
    --gtest_filter=version_changelog.single_step_mismatch_emits_block >"$work/output" 2>&1 &
  suite_pid=$!
  set +m
  for _ in $(seq 300); do
    [[ -e "$work/kez-ended" ]] && break
    sleep 0.1
  done
  [[ -e "$work/kez-ended" ]] || fail "kez never ended"
  sleep 0.5
  started=$(date +%s%N)
  kill "-$signal" "$suite_pid"
  status=0
  wait "$suite_pid" || status=$?
  suite_pid=""
  took_ms=$((($(date +%s%N) - started) / 1000000))
  expected=$((128 + $(kill -l "$signal")))
  [[ "$status" -eq "$expected" ]] || fail "the suite ended with status $status, not $expected (SIG$signal)"
  # Well inside the seconds the probe would still have run for.
  ((took_ms < 3000)) || fail "the suite took $took_ms ms to end after SIG$signal"
  leftovers="$(ls -A "$work/tmp")"
  [[ -z "$leftovers" ]] || fail "left in TMPDIR: $leftovers"
  if grep -q "context of the failure" "$work/output"; then
    fail "an interrupted scenario printed a failure context"
  fi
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

# Job control gives the suite a process group of its own and leaves SIGINT
# at its default, as a shell started from a terminal would.
set -m
INTERRUPT_CHECK_DIR="$work" TMPDIR="$work/tmp" "$work/version_changelog" \
  --gtest_filter=version_changelog.sentinel_equal_no_emit >"$work/output" 2>&1 &
suite_pid=$!
set +m

for _ in $(seq 300); do
  [[ -s "$work/grandchild.pid" ]] && break
  sleep 0.1
done
[[ -s "$work/grandchild.pid" ]] || fail "kez never started"
kez_pid="$(cat "$work/kez.pid")"
helper_pid="$(cat "$work/helper.pid")"

if [[ "$sender" == "ended-sender" ]]; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  sh -c 'kill "-$0" "$1"' "$signal" "$suite_pid"
else
  kill "-$signal" "$suite_pid"
fi
status=0
wait "$suite_pid" || status=$?
suite_pid=""

expected=$((128 + $(kill -l "$signal")))
[[ "$status" -eq "$expected" ]] || fail "the suite ended with status $status, not $expected (SIG$signal)"

leftovers="$(ls -A "$work/tmp")"
[[ -z "$leftovers" ]] || fail "left in TMPDIR: $leftovers"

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

if grep -q "context of the failure" "$work/output"; then
  fail "an interrupted scenario printed a failure context"
fi
echo "interrupt_check ($signal): the suite ended by SIG$signal and left nothing behind"
