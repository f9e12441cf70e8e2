#!/usr/bin/env bash
# Builds and runs every test. Usage: scripts/test.sh [default|asan|tsan|special]
#   special: the default build's tests with every pool block under special pool
#            (USBAUDIO_SPECIAL_POOL=1), so that an overrun of any size is reported.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-default}"
if [ "$preset" = special ]; then
  preset=default
  export USBAUDIO_SPECIAL_POOL=1
fi
bash scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
