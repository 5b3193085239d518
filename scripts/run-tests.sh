#!/usr/bin/env bash
# Builds the library with a preset (default unless named) and runs its tests.
# JOBS sets the number of parallel jobs (default: every processor);
# VT5_CMAKE_ARGS adds cache settings to the configure step; TMPDIR names the
# folder the tests write in.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
preset=${1:-default}
jobs=${JOBS:-$(nproc)}
cmake --preset "$preset" ${VT5_CMAKE_ARGS:-}
cmake --build --preset "$preset" -j "$jobs"
# The tests write their files under TMPDIR and nowhere else. Unless the
# caller names one, they get a folder of their own in /dev/shm where it
# exists with 1 GiB free (the README says what they need), removed when they
# end: in memory their syncs wait for no disk, and the repair's cases of a
# file of 2^62 bytes, which need a tmpfs, run. Like /tmp, anyone may enter
# it (sticky): some tests write as a user without root's rights.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] &&
  [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge $((1024 * 1024)) ]; then
  scratch=$(mktemp -d /dev/shm/vt5_tests_XXXXXX)
  chmod 1777 "$scratch"
  trap 'rm -rf "$scratch"' EXIT
  TMPDIR=$scratch ctest --preset "$preset" -j "$jobs"
else
  ctest --preset "$preset" -j "$jobs"
fi
