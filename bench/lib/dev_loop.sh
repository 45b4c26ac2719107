#!/usr/bin/env bash
# Times the developer's loop on this machine: from a fresh clone to the first
# verdict of scripts/run-suite, then from editing one kez source file to the
# next verdict; once compiling through ccache and once without it.
#
# Usage: bench/lib/dev_loop.sh OUTPUT.tsv
# Writes one line per measurement: key, seconds, exit status of run-suite,
# and the seconds of those the suite itself took (by its own count).
# Clones HEAD of this repository, so uncommitted changes are not measured.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$1"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/kez-dev-loop.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# The brief for this machine: two cores shared with other builds.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Wall-clock seconds of a command run in DIR; its output goes to LOG.
# Prints "seconds<TAB>exit-status<TAB>suite-seconds".
timed_in() { # dir log command...
  local dir="$1" log="$2" start end status=0
  shift 2
  start="$(date +%s.%N)"
  (cd "$dir" && "$@") >"$log" 2>&1 || status=$?
  end="$(date +%s.%N)"
  local suite_ms
  suite_ms="$(sed -n 's/^\[=*\] .* ran\. (\([0-9]*\) ms total)$/\1/p' "$log" | tail -n 1)"
  printf '%s\t%d\t%s\n' "$(python3 -c "print(f'{$end - $start:.1f}')")" "$status" \
    "$(python3 -c "print(f'{${suite_ms:-0} / 1000:.1f}')")"
}

# One source of kez_text that every other target links: a trivial edit to it
# rebuilds a library and relinks kez, its tests and the suite.
edit_one_source() { # clone
  printf '// edited by the developer-loop benchmark\n' >>"$1/kez/src/text/semver.cpp"
}

without_ccache() { # configure with the option off, then the script as usual
  cmake --preset dev -DKEZ_CCACHE=OFF >/dev/null && scripts/run-suite
}

: >"$out"
for variant in ccache plain; do
  clone="$scratch/$variant"
  git clone --quiet "$root" "$clone"
  if [[ "$variant" == ccache ]]; then
    printf 'clone-%s\t%s\n' "$variant" "$(timed_in "$clone" "$scratch/$variant-clone.log" scripts/run-suite)" >>"$out"
    edit_one_source "$clone"
    printf 'edit-%s\t%s\n' "$variant" "$(timed_in "$clone" "$scratch/$variant-edit.log" scripts/run-suite)" >>"$out"
  else
    export CCACHE_DISABLE=1
    printf 'clone-%s\t%s\n' "$variant" "$(timed_in "$clone" "$scratch/$variant-clone.log" without_ccache)" >>"$out"
    edit_one_source "$clone"
    printf 'edit-%s\t%s\n' "$variant" "$(timed_in "$clone" "$scratch/$variant-edit.log" scripts/run-suite)" >>"$out"
    unset CCACHE_DISABLE
  fi
  rm -rf "$clone"
done
