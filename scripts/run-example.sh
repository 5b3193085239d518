#!/usr/bin/env bash
# Builds the library and the example hosts, then runs each of them
# (scripts/run-examples.sh: each with the files it needs, in a scratch folder
# that goes at the end; a host that fails fails the command).
# JOBS sets the number of parallel build jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default
bash scripts/run-examples.sh build/default
