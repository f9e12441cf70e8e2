#!/usr/bin/env bash
# Builds the fuzz preset and runs one libFuzzer harness for a while on all cores.
# Usage: scripts/fuzz.sh NAME [SECONDS]       (NAME: ini, descriptors, asio, replies1,
#                                              replies2, ks, iso)
#
# The corpus grows in fuzz/corpus/NAME (what a long run adds can be merged and minimized, then
# committed). A failing input is written to build/fuzz/findings/NAME/; replay it with
# build/fuzz/fuzz/fuzz_NAME FILE, and once the fault is fixed keep it in fuzz/regressions/NAME/,
# which the normal tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."

name="${1:?usage: scripts/fuzz.sh NAME [SECONDS]}"
seconds="${2:-60}"
bash scripts/bootstrap.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "fuzz_$name"

findings="build/fuzz/findings/$name"
mkdir -p "$findings" "fuzz/corpus/$name" "fuzz/regressions/$name"
options=(-max_total_time="$seconds" -max_len=20000 -timeout=30 -rss_limit_mb=4096
         -artifact_prefix="$findings/" -print_final_stats=1)
[ -f "fuzz/$name/$name.dict" ] && options+=(-dict="fuzz/$name/$name.dict")
workers="$(nproc)"
((workers > 1)) && options+=(-fork="$workers")

"build/fuzz/fuzz/fuzz_$name" "${options[@]}" "fuzz/corpus/$name" "fuzz/regressions/$name"
