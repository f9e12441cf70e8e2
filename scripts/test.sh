#!/usr/bin/env bash
# Builds and runs every test. Usage: scripts/test.sh [default|asan|tsan|special] [AREA...]
#   special: the default build's tests with every pool block under special pool
#            (USBAUDIO_SPECIAL_POOL=1), so that an overrun of any size is reported.
#   AREA...: only these test folders' programs are built and run (e.g. tsan usbstream asio).
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-default}"
shift || true
if [ "$preset" = special ]; then
  preset=default
  export USBAUDIO_SPECIAL_POOL=1
fi
# Tests side by side: half as many again as cores, since the tests wait on their own threads part
# of the time. Under the sanitizers: as many as cores under the address sanitizer, whose tests
# compute; four times as many under the thread sanitizer, whose tests wait more than they compute.
jobs=$(($(nproc) * 3 / 2))
[ "$preset" = asan ] && jobs="$(nproc)"
[ "$preset" = tsan ] && jobs=$((4 * $(nproc)))
bash scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
if (($#)); then
  targets=() areas=""
  for area in "$@"; do
    targets+=("test_$area")
    areas="${areas:+$areas|}$area"
  done
  cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}"
  ctest --preset "$preset" -j "$jobs" -R "^($areas)\\."
else
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j "$jobs"
fi
