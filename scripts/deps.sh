#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any is missing.
#   scripts/deps.sh         what the library, its tests and the examples need
#   scripts/deps.sh bench   that, plus the peers the benchmarks compare against
#   scripts/deps.sh ref     that, plus what the scripts/gen_*.py reference generators import
#   scripts/deps.sh fuzz    that, plus clang and its fuzzer runtime
#   scripts/deps.sh ci      that, plus the compiler cache .ci/run shares objects through
# Run as root on a fresh Debian 12 machine; elsewhere it only reports. While
# another package manager holds its locks it waits, VT5_APT_LOCK_WAIT seconds
# at most (default 600).
set -euo pipefail
packages=(cmake ninja-build g++ lld pkg-config zlib1g-dev libexpat1-dev libomp-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev python3 python3-numpy)
for set in "$@"; do
  case "$set" in
    bench) packages+=(libopencv-dev) ;;
    ref) packages+=(python3-scipy python3-pywt python3-mpmath) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    ci) packages+=(ccache) ;;
    *) echo "unknown package set: $set" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# apt-get that waits, up to VT5_APT_LOCK_WAIT seconds in all (default 600),
# while another package manager holds its locks, as unattended upgrades do
# on a fresh machine. DPkg::Lock::Timeout makes apt-get wait for the dpkg
# lock itself; it does not cover the lock of the package lists (update) or
# of the download cache, so a run refused for one of those is tried again.
lock_deadline=$((SECONDS + ${VT5_APT_LOCK_WAIT:-600}))
apt_get() {
  local out left
  while :; do
    left=$((lock_deadline - SECONDS))
    [ "$left" -gt 0 ] || left=0
    if out=$(apt-get -o "DPkg::Lock::Timeout=$left" "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if [ "$SECONDS" -lt "$lock_deadline" ] &&
       grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock' <<<"$out"; then
      echo "waiting for another package manager to release its lock" >&2
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
