# shellcheck shell=bash
# shellcheck disable=SC2154 # root, work, kez, payload and the rest come from bench/run
# Timing, peak memory and system-call counts for bench/run. Every function
# here writes raw figures under $work (hyperfine JSON in json/, memory.tsv,
# strace-*.txt); bench/lib/report.py turns them into bench/RESULTS.md.
#
# Every command runs without a shell (hyperfine -N). Those that need the
# payload on standard input or their own environment start through
# bench/launch.c, which adds one exec of a tiny static program; the empty
# program is timed both bare and through it, and the report takes the
# difference off.
#
# Every group runs in several rounds, one group after the other, and the
# report pools all rounds: a burst of load from elsewhere then lands on a part
# of every benchmark's runs instead of on all runs of a few of them; and the
# order of a group's commands alternates from round to round.

# Runs hyperfine for one group in one round. Its arguments are options, then
# commands, each "-n NAME COMMAND" with an optional "--prepare SCRIPT" before
# it. hyperfine times all runs of one command before the next, so a drift in
# the machine's speed over a few seconds would always land on the same side of
# a ratio; even rounds therefore take the commands in reverse order.
hf() { # group round options... [--prepare script] -n name command...
  local json="$work/json/$1-$2.json" round="$2"
  shift 2
  local -a options=() flat=() starts=()
  while (($# > 0)) && [[ "$1" != --prepare && "$1" != -n ]]; do
    options+=("$1")
    shift
  done
  while (($# > 0)); do
    starts+=("${#flat[@]}")
    if [[ "$1" == --prepare ]]; then
      flat+=("$1" "$2")
      shift 2
    fi
    [[ "${1:-}" == -n && $# -ge 3 ]] || die "hf: expected -n NAME COMMAND, got: $*"
    flat+=("$1" "$2" "$3")
    shift 3
  done
  starts+=("${#flat[@]}")
  local -a ordered=("${options[@]}")
  local count=$((${#starts[@]} - 1)) k i
  for ((k = 0; k < count; k++)); do
    i=$((round % 2 == 0 ? count - 1 - k : k))
    ordered+=("${flat[@]:starts[i]:starts[i + 1] - starts[i]}")
  done
  hyperfine -N --style basic --export-json "$json" "${ordered[@]}" >&2
}

# The command line that runs PROGRAM in HOME with INPUT on standard input and
# the environment every kez run here gets.
launched() { # input home program-and-arguments...
  local input="$1" home="$2"
  shift 2
  printf '%s -i %s QMB_HOME=%s CLAUDE_PLUGIN_ROOT=%s QMB_OVERRIDE_PKG_VERSION=%s %s' \
    "$launch" "$input" "$home" "$home" "$new_version" "$*"
}

# Preparations are shell scripts: with -N hyperfine runs them without a shell
# too. Writes the script and prints the command that runs it.
prep() { # name script
  printf '%s\n' "$2" >"$work/prep/$1.sh"
  printf 'sh %s/prep/%s.sh' "$work" "$1"
}
no_prep() { printf 'sh %s/prep/empty.sh' "$work"; }

# A fresh copy of a template, written back to disk before timing starts, so
# that kez's own fsync calls do not also flush the copy.
fresh() { # template dir
  prep "fresh-${2##*/}" "rm -rf $2 && cp -a $1 $2 && sync -f $2"
}

# Puts a growth fixture back as it was before kez ran: sentinel at the old
# version and the spool either gone or replaced by a pre-built copy. Cheaper
# than copying ten thousand perches for every run, and leaves the same bytes.
restore_home() { # home perches [spool-template]
  local spool
  spool="$1/kezery/$(matching_perch "$2")/spool.db"
  local restore="rm -f $spool $spool-journal"
  [[ $# -lt 3 ]] || restore="rm -f $spool-journal && cp $3 $spool"
  prep "restore-${1##*/}" \
    "printf '{\"version\":\"$old_version\"}' > $1/last-seen-version.json && $restore && sync -f $1"
}

time_startup() { # round
  hf startup "$1" --warmup 20 --runs 100 \
    -n floor-static "$work/empty" \
    -n floor-cxx "$work/empty_cxx" \
    -n floor-true /bin/true \
    -n floor-launch "$(launched "$payload" "$work/run/equal-1" "$work/empty")" \
    -n floor-sh "sh $work/prep/empty.sh" \
    -n kez-guard "$(launched "$payload" "$work/run/guard" KEZ_ECHO_COMMUNE=1 "$kez" hook-idle)" \
    -n kez-equal "$(launched "$payload" "$work/run/equal-1" "$kez" hook-idle)" \
    -n kez-equal-1mib "$(launched "$big_payload" "$work/run/equal-1" "$kez" hook-idle)" \
    -n kez-remind "$(launched /dev/null "$work/run/remind" "$kez" version-remind "$old_version")" \
    -n kez-deliver-empty "$(launched "$prompt_payload" "$work/run/deliver-empty" "$kez" deliver)" \
    -n dyn-equal "$(launched "$payload" "$work/run/equal-1" "$kez_dyn" hook-idle)" \
    -n dyn-guard "$(launched "$payload" "$work/run/guard" KEZ_ECHO_COMMUNE=1 "$kez_dyn" hook-idle)"
  # Without launch the environment can only come from hyperfine's own, which
  # every command of a call inherits: this one gets a call to itself.
  QMB_HOME="$work/run/guard" CLAUDE_PLUGIN_ROOT="$work/run/guard" KEZ_ECHO_COMMUNE=1 \
    hf guard "$1" --warmup 20 --runs 100 -n kez-guard-direct "$kez hook-idle"
}

time_interpreters() { # round
  local -a commands=()
  [[ -z "$python_bin" ]] || commands+=(-n python "$python_bin -c pass")
  [[ -z "$node_bin" ]] || commands+=(-n node "$node_bin -e 0")
  ((${#commands[@]} == 0)) || hf interpreters "$1" --warmup 3 --runs 15 "${commands[@]}"
}

# Emission and first install from a fresh copy of their fixture, with the
# durability floor beside them; on disk and, where /dev/shm is a tmpfs, in
# memory, where fsync costs nothing.
time_fresh() { # round
  local -a in_memory=()
  if [[ -n "$memory_work" ]]; then
    local home="$memory_work/emit-in-memory"
    in_memory=(
      --prepare "$(fresh "$memory_work/emit-template" "$home")"
      -n kez-emit-memory "$(launched "$payload" "$home" "$kez" hook-idle)"
      --prepare "$(fresh "$memory_work/emit-template" "$home")"
      -n floor-durable-memory "$work/durability_floor $home $home/kezery/kez-00000/spool.db")
  fi
  local emit="$work/run/emit"
  hf fresh "$1" --warmup 3 --runs 20 \
    --prepare "$(fresh "$work/tmpl/emit" "$emit")" \
    -n kez-emit "$(launched "$payload" "$emit" "$kez" hook-idle)" \
    --prepare "$(fresh "$work/tmpl/emit" "$emit")" \
    -n floor-durable "$work/durability_floor $emit $emit/kezery/kez-00000/spool.db" \
    --prepare "$(fresh "$work/tmpl/first" "$work/run/first")" \
    -n kez-first "$(launched "$payload" "$work/run/first" "$kez" hook-idle)" \
    --prepare "$(fresh "$work/tmpl/emit" "$emit")" \
    -n dyn-emit "$(launched "$payload" "$emit" "$kez_dyn" hook-idle)" \
    "${in_memory[@]}"
}

# Cost against the number of perches (common path and emission), spool rows
# and changelog sections.
time_growth() { # round
  local -a commands=()
  local n home
  for n in "${perch_counts[@]}"; do
    home="$work/run/perches-$n"
    commands+=(--prepare "$(restore_home "$home" "$n")"
      -n "grow-perches-$n" "$(launched "$payload" "$home" "$kez" hook-idle)"
      --prepare "$(no_prep)"
      -n "equal-perches-$n" "$(launched "$payload" "$work/run/equal-$n" "$kez" hook-idle)")
  done
  # The durability floor into the same spools: what a larger spool costs
  # SQLite and the file system whoever writes the row.
  for n in "${spool_rows[@]}"; do
    home="$work/run/spool-$n"
    commands+=(--prepare "$(restore_home "$home" 1 "$work/tmpl/spool-$n.db")"
      -n "grow-spool-$n" "$(launched "$payload" "$home" "$kez" hook-idle)"
      --prepare "$(restore_home "$home" 1 "$work/tmpl/spool-$n.db")"
      -n "floor-spool-$n" "$work/durability_floor $home $home/kezery/$(matching_perch 1)/spool.db")
  done
  for n in "${changelog_sections[@]}"; do
    home="$work/run/changelog-$n"
    commands+=(--prepare "$(restore_home "$home" 1)"
      -n "grow-changelog-$n" "$(launched "$payload" "$home" "$kez" hook-idle)")
  done
  hf growth "$1" --warmup 2 --runs 15 "${commands[@]}"
}

# Seventeen emissions back to back, each in its own fresh home: what the
# suite's seventeen kez runs would cost with no suite around them. The loop
# needs a shell, whose own start-up the report takes off.
write_seventeen() {
  local setup="rm -rf $work/run/s17 && mkdir $work/run/s17" i
  for i in $(seq 1 17); do
    setup+=" && cp -a $work/tmpl/emit $work/run/s17/h$i"
  done
  prep seventeen-prepare "$setup && sync -f $work/run/s17" >/dev/null
  cat >"$work/prep/seventeen.sh" <<LOOP
for i in $(seq -s ' ' 1 17); do
  QMB_HOME=$work/run/s17/h\$i CLAUDE_PLUGIN_ROOT=$work/run/s17/h\$i \\
    QMB_OVERRIDE_PKG_VERSION=$new_version $kez hook-idle < $payload
done
LOOP
}

time_suite() { # round
  hf suite "$1" --warmup 1 --runs 4 \
    --prepare "$(no_prep)" -n suite-direct "$suite" \
    --prepare "$(no_prep)" \
    -n suite-ctest "ctest --preset release -R '^version_changelog\\.' -j 2" \
    --prepare "sh $work/prep/seventeen-prepare.sh" \
    -n kez-17 "sh $work/prep/seventeen.sh"
}

# Median of RUNS runs of GNU time's maximum resident set size, in KiB, of
# PROGRAM run in a fresh copy of TEMPLATE with INPUT on standard input; with
# the worst exit status seen. Address space is capped so that input which
# makes kez balloon fails here instead of taking the machine down.
# Appends "key<TAB>KiB<TAB>status" to memory.tsv.
peak_memory() { # key runs template input program-and-arguments...
  local key="$1" runs="$2" template="$3" input="$4" home="$work/run/mem" i status worst=0
  shift 4
  local -a samples=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$home" && cp -a "$template" "$home"
    status=0
    (
      ulimit -v $((4 * 1024 * 1024))
      /usr/bin/time -f %M -o "$work/mem.txt" "$launch" -i "$input" QMB_HOME="$home" \
        CLAUDE_PLUGIN_ROOT="$home" QMB_OVERRIDE_PKG_VERSION="$new_version" "$@" 2>/dev/null
    ) || status=$?
    ((status <= worst)) || worst=$status
    samples+=("$(tail -n 1 "$work/mem.txt")")
  done
  printf '%s\t%s\t%d\n' "$key" \
    "$(printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" "$worst" \
    >>"$work/memory.tsv"
}

measure_memory() {
  : >"$work/memory.tsv"
  peak_memory guard 9 "$work/run/guard" "$payload" KEZ_ECHO_COMMUNE=1 "$kez" hook-idle
  peak_memory equal 9 "$work/run/equal-1" "$payload" "$kez" hook-idle
  peak_memory equal-perches-1000 5 "$work/run/equal-1000" "$payload" "$kez" hook-idle
  peak_memory first 9 "$work/tmpl/first" "$payload" "$kez" hook-idle
  peak_memory emit 9 "$work/tmpl/emit" "$payload" "$kez" hook-idle
  peak_memory remind 9 "$work/run/remind" /dev/null "$kez" version-remind "$old_version"
  # The growth homes are left as their last timed run left them: emitted.
  sh "$work/prep/restore-changelog-2000.sh"
  sh "$work/prep/restore-perches-1000.sh"
  peak_memory emit-changelog-2000 5 "$work/run/changelog-2000" "$payload" "$kez" hook-idle
  peak_memory emit-perches-1000 5 "$work/run/perches-1000" "$payload" "$kez" hook-idle
  peak_memory equal-1mib 5 "$work/run/equal-1" "$big_payload" "$kez" hook-idle
  peak_memory dyn-emit 9 "$work/tmpl/emit" "$payload" "$kez_dyn" hook-idle
  peak_memory floor-empty 9 "$work/run/guard" /dev/null "$work/empty"
  local shape
  for shape in "${big_shapes[@]}"; do
    peak_memory "payload-$shape" 3 "$work/run/equal-1" "$work/big-$shape" "$kez" hook-idle
    peak_memory "changelog-$shape" 3 "$work/tmpl/changelog-$shape" "$payload" "$kez" hook-idle
  done
}

# Counts of the calls that make writes durable, or cost a folder sync, on one
# run of each: kez on the common path, and kez and the durability floor
# emitting into a new spool and into one that already exists, the floor also
# in the journal modes that keep the journal file between transactions.
count_syscalls() {
  local key home spool
  for key in equal emit floor-durable emit-existing floor-existing-DELETE \
    floor-existing-TRUNCATE floor-existing-PERSIST; do
    home="$work/run/strace-$key"
    spool="$home/kezery/kez-00000/spool.db"
    rm -rf "$home"
    case "$key" in
      equal) cp -a "$work/run/equal-1" "$home" ;;
      *existing*)
        cp -a "$work/tmpl/emit" "$home"
        cp "$work/tmpl/spool-1.db" "$spool"
        ;;
      *) cp -a "$work/tmpl/emit" "$home" ;;
    esac
    local -a command=("$launch" -i "$payload" QMB_HOME="$home" CLAUDE_PLUGIN_ROOT="$home"
      QMB_OVERRIDE_PKG_VERSION="$new_version" "$kez" hook-idle)
    case "$key" in
      floor-durable) command=("$work/durability_floor" "$home" "$spool") ;;
      floor-existing-*)
        command=("$work/durability_floor-${key##*-}" "$home" "$spool")
        # Once beforehand, so a journal these modes keep is already there.
        "${command[@]}"
        ;;
    esac
    sync -f "$home"
    strace -f -c -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,openat,ftruncate \
      -o "$work/strace-$key.txt" "${command[@]}"
  done
}
