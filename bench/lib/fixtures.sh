# shellcheck shell=bash
# shellcheck disable=SC2154 # root, work, kez, launch and the versions come from bench/run
# Fixture homes and inputs for bench/run, generated from fixed content so that
# nothing depends on the clock or on what is already on disk. Sourced by
# bench/run, which sets root, work, session_id, old_version and new_version.

inputs() { python3 "$root/bench/lib/make_inputs.py" "$@"; }

# info.json of a listening perch; only the matching one carries session_id.
write_perch() { # home id session
  local dir="$1/kezery/$2"
  printf '{"kez_id":"%s","started":"2026-05-17 00:00:00 PDT","pid":1,"parent_pid":1,"mode":"listen","session_id":"%s","state":"listener","project_history":[]}' \
    "$2" "$3" >"$dir/info.json"
  : >"$dir/ready"
}

# The id of the perch that serves the session in a home of N perches: the
# last in sorted order, so kez reads every info.json before it.
matching_perch() { printf 'kez-%05d' $(($1 - 1)); }

# A home that is also the plugin root, as in the suite: sentinel (if a
# version is given), PERCHES perches of which the last serves the session,
# and a changelog of SECTIONS sections.
make_home() { # dir sentinel-version-or-empty perches sections
  local home="$1" version="$2" perches="$3" sections="$4"
  mkdir -p "$home/kezery"
  [[ -z "$version" ]] || printf '{"version":"%s"}' "$version" >"$home/last-seen-version.json"
  # printf -v and one mkdir: ten thousand perches must not cost 30,000 forks.
  local -a dirs=()
  local i id other
  for ((i = 0; i < perches; i++)); do
    printf -v id 'kez-%05d' "$i"
    dirs+=("$home/kezery/$id")
  done
  mkdir "${dirs[@]}"
  for ((i = 0; i < perches - 1; i++)); do
    printf -v id 'kez-%05d' "$i"
    printf -v other 'other-session-%05d' "$i"
    write_perch "$home" "$id" "$other"
  done
  write_perch "$home" "$(matching_perch "$perches")" "$session_id"
  inputs changelog "$home/CHANGELOG.md" "$sections"
}

# Runs kez on the emission path in HOME, the way the benchmarks start it, and
# checks that it did emit, so they are known to time the path they claim to.
emit_once() { # home
  "$launch" -i "$payload" QMB_HOME="$1" CLAUDE_PLUGIN_ROOT="$1" \
    QMB_OVERRIDE_PKG_VERSION="$new_version" "$kez" hook-idle
  [[ "$(cat "$1/last-seen-version.json")" == "{\"version\":\"$new_version\"}" &&
    -f "$1/kezery/kez-00000/spool.db" ]] || die "kez did not emit in $1"
}

# Numbers of perches, spool rows and changelog sections the growth rows and
# charts use; the goals compare the ends named in bench/lib/report.py.
readonly perch_counts=(1 10 100 1000 10000)
readonly spool_rows=(1 100 10000 100000)
readonly changelog_sections=(6 60 600 2000)
# The shapes of the 16 MiB inputs that test how memory grows with input.
readonly big_shapes=(objects nested string headings)
readonly big_size=$((16 * 1024 * 1024))

make_fixtures() {
  payload="$work/payload.json"
  printf '{"session_id":"%s"}' "$session_id" >"$payload"
  big_payload="$work/payload-1mib.json"
  inputs payload "$big_payload" "$session_id" 1048576

  make_home "$work/tmpl/emit" "$old_version" 1 6 # the notice is due
  make_home "$work/tmpl/first" "" 1 6            # no sentinel yet
  make_home "$work/run/guard" "$old_version" 1 6 # would emit, but the guard is set
  make_home "$work/run/remind" "$old_version" 1 6
  local n
  for n in "${perch_counts[@]}"; do
    make_home "$work/run/equal-$n" "$new_version" "$n" 6 # already up to date
    make_home "$work/run/perches-$n" "$old_version" "$n" 6
  done
  for n in "${changelog_sections[@]}"; do
    make_home "$work/run/changelog-$n" "$old_version" 1 "$n"
  done

  # Spools that already hold rows: kez creates the table with its first
  # notice, then fill_spool tops it up.
  cp -a "$work/tmpl/emit" "$work/tmpl/spool-seed"
  emit_once "$work/tmpl/spool-seed"
  local previous="$work/tmpl/spool-seed/kezery/kez-00000/spool.db"
  for n in "${spool_rows[@]}"; do
    make_home "$work/run/spool-$n" "$old_version" 1 6
    cp "$previous" "$work/tmpl/spool-$n.db"
    "$work/fill_spool" "$work/tmpl/spool-$n.db" "$n"
    previous="$work/tmpl/spool-$n.db"
  done

  # The state before nearly every prompt: the session's perch whose spool
  # held a notice that kez deliver has already handed over.
  prompt_payload="$work/prompt.json"
  printf '{"session_id":"%s","hook_event_name":"UserPromptSubmit","prompt":"go on"}' \
    "$session_id" >"$prompt_payload"
  cp -a "$work/tmpl/spool-seed" "$work/run/deliver-empty"
  "$launch" -i "$prompt_payload" QMB_HOME="$work/run/deliver-empty" "$kez" deliver >/dev/null
  [[ -z "$("$launch" -i "$prompt_payload" QMB_HOME="$work/run/deliver-empty" "$kez" deliver)" ]] ||
    die "kez deliver left a notice queued in $work/run/deliver-empty"

  # 16 MiB of each shape, as the payload of an up-to-date home and as the
  # changelog of a home where the notice is due.
  local shape
  for shape in "${big_shapes[@]}"; do
    inputs shape "$work/big-$shape" "$shape" "$big_size"
    make_home "$work/tmpl/changelog-$shape" "$old_version" 1 6
    cp "$work/big-$shape" "$work/tmpl/changelog-$shape/CHANGELOG.md"
  done
  sync -f "$work"
}
