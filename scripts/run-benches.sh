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
# folder (removed then), or in /dev/shm or /tmp themselves. JOBS
# programs run at once (default: every processor). Prints the wall time of
# the build and of the runs.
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
# The entries of the shared folders before any program runs: a program that
# writes past its own folders shows up as a new one.
listing() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | LC_ALL=C sort; }
before_shm=$(listing "$shm")
before_tmp=$(listing /tmp)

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
# Left in the shared folders themselves, by a program that does not keep to
# its own: the run fails. They are not removed: on a machine that does more
# than this run, another process may have made them (what is gone a moment
# later, such as a compiler's temporary files, is not counted).
check_shared() {
  local folder=$1 was=$2 new
  new=$(comm -13 <(printf '%s\n' "$was") <(listing "$folder") | grep -vxF "$(basename "$work")" || true)
  if [ -n "$new" ]; then
    sleep 2
    new=$(comm -12 <(printf '%s\n' "$new") <(listing "$folder"))
  fi
  if [ -n "$new" ]; then
    failed=$((failed + 1))
    echo "run-benches: new in $folder since the run began:"
    printf '%s\n' "$new" | sed 's/^/    /'
  fi
}
check_shared "$shm" "$before_shm"
[ "$shm" = /tmp ] || check_shared /tmp "$before_tmp"
echo "run-benches: ${#programs[@]} programs ran in ${SECONDS} s, $failed failed"
[ "$failed" -eq 0 ]
