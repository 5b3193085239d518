#!/usr/bin/env bash
# Builds every benchmark program of a build folder (the bench target) and
# runs each once, briefly: not to measure (the figures of such a run mean
# nothing) but to show that each still builds, runs to its end and leaves no
# file behind.
#   scripts/run-benches.sh [BUILD]       BUILD: a configured build folder (default build/default)
# The Google Benchmark programs run every benchmark once at its least
# (VT5_BENCH_BRIEF=1 drops the pass counts they fix for themselves to one,
# and a minimal --benchmark_min_time); qorfile_ab runs every round with one
# pass and no warm-up, the library of BUILD on both sides; repair_reads runs
# two small cases once, the repair command of BUILD on both sides.
# Each program gets a folder of its own for its files (VT5_BENCH_DIR, in
# /dev/shm when it exists) and its TMPDIR. A program fails the run when it
# exits with other than 0, a benchmark of it reports an error, it runs past
# VT5_BENCH_TIMEOUT seconds (default 300), or it leaves a file in either
# folder (removed then), or in /dev/shm or /tmp themselves. In those two only
# the benchmarks' own names count: a program that writes there names its
# folder or file vt5_<program>_ (the scratch folder of bench/bench_support.h
# does: vt5_<program>_<process id>_XXXXXX); what else comes and goes there
# belongs to the rest of the machine. JOBS programs run at once (default:
# every processor). Prints the wall time of the build and of the runs.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${JOBS:-$(nproc)}
timeout=${VT5_BENCH_TIMEOUT:-300}
[ -f "$build/CMakeCache.txt" ] || { echo "run-benches: $build is not a configured build folder" >&2; exit 2; }

SECONDS=0
cmake --build "$build" --target bench vt5 vt5-repair -j "$jobs"
echo "run-benches: build took ${SECONDS} s"

shm=/tmp
[ -d /dev/shm ] && shm=/dev/shm

work=$(mktemp -d "$shm/vt5_run_benches_XXXXXX")
trap 'rm -rf "$work"' EXIT
lib=$(cd "$build" && pwd)/libvt5.so
repair=$(cd "$build" && pwd)/vt5-repair

# Runs one program in work/NAME/ (files in files/, TMPDIR in tmp/), its output
# in work/NAME.log, its wall time in work/NAME.time; work/NAME.fail holds why
# it failed.
run_one() {
  local name=$1 exe=$2
  local dir="$work/$name"
  mkdir -p "$dir/files" "$dir/tmp"
  local -a cmd
  case "$name" in
    qorfile_ab) cmd=(env AB_PASSES=1 AB_WARMUP=0 "$exe" "$lib" "$lib" "$dir/files") ;;
    repair_reads) cmd=("$exe" --runs 1 "$repair" "$repair" "$dir/files" 100x64x64:deflate 100x64x64:raw+list) ;;
    # A microsecond: every benchmark stops after its first iteration. Google
    # Benchmark 1.7 (Debian 12's) takes the time as plain seconds.
    *) cmd=("$exe" --benchmark_min_time=0.000001) ;;
  esac
  local rc=0 why= start=$SECONDS
  VT5_BENCH_BRIEF=1 VT5_BENCH_DIR="$dir/files" TMPDIR="$dir/tmp" \
    timeout -k 10 "$timeout" "${cmd[@]}" >"$work/$name.log" 2>&1 </dev/null || rc=$?
  if { [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; } && [ $((SECONDS - start)) -ge "$timeout" ]; then
    why="ran past ${timeout} s"
  elif [ "$rc" -gt 128 ]; then
    why="ended by SIG$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
  elif [ "$rc" -ne 0 ]; then
    why="exit status $rc"
  elif grep -q 'ERROR OCCURRED' "$work/$name.log"; then
    why="a benchmark reported an error"
  fi
  # repair_reads keeps each case's killed writer's file in its folder on
  # purpose (a later run takes it again); anything else there is left over.
  [ "$name" = repair_reads ] && rm -f "$dir"/files/killed-*.vt5.src
  local left
  left=$(find "$dir/files" "$dir/tmp" -mindepth 1 -maxdepth 1 -printf '  %p\n')
  if [ -n "$left" ]; then
    why="${why:+$why; }left behind:"$'\n'"$left"
  fi
  rm -rf "$dir"
  echo $((SECONDS - start)) >"$work/$name.time"
  [ -z "$why" ] || printf '%s\n' "$why" >"$work/$name.fail"
}

programs=()
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] && programs+=("$(basename "$exe")")
done
[ ${#programs[@]} -gt 0 ] || { echo "run-benches: no program in $build/bench" >&2; exit 1; }

# The entries of the shared folders that carry a program's own name
# (vt5_<program>_), before any program runs: one that a program makes past
# its own folders and leaves shows up as a new one. Other entries are not
# looked at: on a machine that does more than this run (compilers, other
# builds' tests), they come and go whatever the benchmarks do.
own=$(for name in "${programs[@]}"; do printf 'vt5_%s_\n' "$name"; done)
listing() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null |
    awk 'NR == FNR { own[$0]; next } { for (p in own) if (index($0, p) == 1) { print; next } }' \
      <(printf '%s\n' "$own") - | LC_ALL=C sort
}
before_shm=$(listing "$shm")
before_tmp=$(listing /tmp)

SECONDS=0
running=0
for name in "${programs[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" "$build/bench/$name" &
  running=$((running + 1))
done
wait

failed=0
opencv=$(grep -E '^OpenCV_DIR:PATH=' "$build/CMakeCache.txt" | grep -v NOTFOUND || true)
for name in "${programs[@]}"; do
  if [ -f "$work/$name.fail" ]; then
    failed=$((failed + 1))
    echo "run-benches: $name FAILED: $(cat "$work/$name.fail")"
    sed 's/^/    /' "$work/$name.log" | tail -n 40
  elif grep -q 'Failed to match any benchmarks' "$work/$name.log"; then
    # A program whose benchmarks all measure against OpenCV has none in a
    # build without it; in a build with it, a program without any is wrong.
    if [ -n "$opencv" ]; then
      failed=$((failed + 1))
      echo "run-benches: $name FAILED: it has no benchmark"
    else
      echo "run-benches: $name has no benchmark in this build (they need OpenCV: scripts/deps.sh bench)"
    fi
  else
    echo "run-benches: $name passed ($(cat "$work/$name.time") s)"
  fi
done
# Left in the shared folders themselves by a program that does not keep to
# its own: the run fails, and they go. A scratch folder whose process still
# runs is not this run's (its programs have all ended): another run of the
# same program, elsewhere on the machine, has it now.
check_shared() {
  local folder=$1 was=$2 new entry pid left=
  new=$(comm -13 <(printf '%s\n' "$was") <(listing "$folder"))
  while IFS= read -r entry; do
    [ -n "$entry" ] || continue
    pid=$(printf '%s\n' "$entry" | sed -nE 's/^vt5_.*_([0-9]+)_[^_]*$/\1/p')
    if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
      continue
    fi
    left+="$entry"$'\n'
    rm -rf -- "${folder:?}/$entry"
  done <<<"$new"
  if [ -n "$left" ]; then
    failed=$((failed + 1))
    echo "run-benches: left in $folder by the benchmarks (removed):"
    printf '%s' "$left" | sed 's/^/    /'
  fi
}
check_shared "$shm" "$before_shm"
[ "$shm" = /tmp ] || check_shared /tmp "$before_tmp"
echo "run-benches: ${#programs[@]} programs ran in ${SECONDS} s, $failed failed"
[ "$failed" -eq 0 ]
