#!/usr/bin/env bash
# Builds and runs the benchmark program (every benchmark, in one process).
# Usage: scripts/bench.sh [--smoke] [usbaudio-bench options...]
#   --smoke  every benchmark once, as briefly as it can (what CI runs; timings mean nothing)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --smoke ]; then
  shift
  export USBAUDIO_BENCH_SMOKE=1
fi
bash scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target usbaudio-bench
build/default/bench/usbaudio-bench "$@"
