#!/usr/bin/env bash
# Builds every example host of a build folder (the examples target) and runs
# each once, as a user would, to show that each still builds and runs to its
# end.
#   scripts/run-examples.sh [BUILD]      BUILD: a configured build folder (default build/default)
# Every examples/*.cpp is a program of BUILD/examples and runs at least once.
# The hosts that write a file are given one by name in a scratch folder of
# the run (vt5_example, vt5file_example, metadata_example keep the file they
# are given); vt5_repair_example runs twice: on its own (a writer it kills,
# repaired) and on the file vt5file_example wrote. Each run has a folder of
# its own as its working folder and TMPDIR, where qorfile_example and
# vt5_repair_example make theirs. A run fails when its program is missing,
# exits with other than 0 (an abort, a crash), runs past VT5_EXAMPLE_TIMEOUT
# seconds (default 60), leaves a file in its own folder, or does not write
# the file it is given. The scratch folder (in /dev/shm when it exists, else
# /tmp) goes at the end whatever happened. JOBS sets the parallel build jobs
# (default: every processor); the programs run one after another (together
# they take about a second). Prints the wall time of the build and of the
# runs.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${JOBS:-$(nproc)}
timeout=${VT5_EXAMPLE_TIMEOUT:-60}
[ -f "$build/CMakeCache.txt" ] || { echo "run-examples: $build is not a configured build folder" >&2; exit 2; }
bin=$(cd "$build" && pwd)/examples

SECONDS=0
cmake --build "$build" --target examples -j "$jobs"
echo "run-examples: build took ${SECONDS} s"

shm=/tmp
[ -d /dev/shm ] && shm=/dev/shm
work=$(mktemp -d "$shm/vt5_run_examples_XXXXXX")
trap 'rm -rf "$work"' EXIT
files="$work/files"
mkdir -p "$files"

# The runs, in order: a label, the program and its arguments, the file it
# must leave in files/ (or nothing), one run a line, fields split by "|".
runs=()
for src in examples/*.cpp; do
  name=$(basename "$src" .cpp)
  case "$name" in
    metadata_example | vt5_example | vt5file_example)
      runs+=("$name|$name|$files/$name.vt5|$files/$name.vt5") ;;
    *) runs+=("$name|$name||") ;;
  esac
done
[ ${#runs[@]} -gt 0 ] || { echo "run-examples: no example in examples/" >&2; exit 1; }
# Once vt5file_example has written its file: the repair host on a file it
# did not write (a file with its map, which the repair leaves as it is), then
# the frames it reads.
runs+=("vt5_repair_example (vt5file_example's file)|vt5_repair_example|$files/vt5file_example.vt5|")

SECONDS=0
failed=0
n=0
for run in "${runs[@]}"; do
  IFS='|' read -r label name arg keeps <<<"$run"
  n=$((n + 1))
  exe="$bin/$name"
  dir="$work/run$n"
  mkdir -p "$dir"
  log="$work/run$n.log"
  : >"$log"
  rc=0 why= start=$SECONDS
  if [ ! -x "$exe" ]; then
    why="$exe was not built"
  else
    (cd "$dir" && TMPDIR="$dir" timeout -k 10 "$timeout" "$exe" ${arg:+"$arg"}) >"$log" 2>&1 </dev/null || rc=$?
    if { [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; } && [ $((SECONDS - start)) -ge "$timeout" ]; then
      why="ran past ${timeout} s"
    elif [ "$rc" -gt 128 ]; then
      why="ended by SIG$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
    elif [ "$rc" -ne 0 ]; then
      why="exit status $rc"
    elif [ -n "$keeps" ] && [ ! -s "$keeps" ]; then
      why="it did not write $keeps"
    fi
    left=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '  %p\n')
    if [ -n "$left" ]; then
      why="${why:+$why; }left behind:"$'\n'"$left"
    fi
  fi
  rm -rf "$dir"
  if [ -n "$why" ]; then
    failed=$((failed + 1))
    echo "run-examples: $label FAILED: $why"
    sed 's/^/    /' "$log" | tail -n 40
  else
    echo "run-examples: $label passed ($((SECONDS - start)) s)"
  fi
done
echo "run-examples: ${#runs[@]} runs in ${SECONDS} s, $failed failed"
[ "$failed" -eq 0 ]
