#!/usr/bin/env bash
# Builds the fuzz preset and runs one libFuzzer harness for a while on all cores.
# Usage: scripts/fuzz.sh NAME [SECONDS]       (NAME: ini, descriptors, asio, replies1,
#                                              replies2, ks, iso; the lighter harnesses
#                                              descwalk, descparse, iniparse, ksrequests,
#                                              asiocontrols, replyunits1, replyunits2,
#                                              isostream)
#
# A harness's own fuzzer options, one a line, may lie in fuzz/NAME/NAME.options (lines starting
# with # are comments); its dictionary in fuzz/NAME/NAME.dict.
#
# The corpus grows in fuzz/corpus/NAME (what a long run adds can be merged and minimized, then
# committed). A failing input is written to build/fuzz/findings/NAME/; replay it with
# build/fuzz/fuzz/fuzz_NAME FILE, and once the fault is fixed keep it in fuzz/regressions/NAME/,
# which the normal tests replay. The script fails when the run wrote a new failing input.
# Harnesses record no allocation stacks while fuzzing; a replay under
# ASAN_OPTIONS=malloc_context_size=30 names where a block in a report was allocated and freed.
#
# Environment (the long runs of `ctest --preset fuzz-long` set them):
#   FUZZ_JOBS=N        worker processes (default: every core)
#   FUZZ_CORPUS=DIR    grow this corpus instead; the committed one is then only read
#   FUZZ_KEEP_GOING=1  keep fuzzing after a finding (each one is still written and fails the run)
#   FUZZ_LOG=FILE      copy the fuzzer's output to FILE as well
#   FUZZ_NO_BUILD=1    use the harness as built (several runs side by side share one build)
set -euo pipefail
cd "$(dirname "$0")/.."

name="${1:?usage: scripts/fuzz.sh NAME [SECONDS]}"
seconds="${2:-60}"
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  bash scripts/bootstrap.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)" --target "fuzz_$name"
fi

findings="build/fuzz/findings/$name"
corpus="${FUZZ_CORPUS:-fuzz/corpus/$name}"
mkdir -p "$findings" "$corpus" "fuzz/regressions/$name"
options=(-max_total_time="$seconds" -max_len=20000 -timeout=30 -rss_limit_mb=4096
         -artifact_prefix="$findings/" -print_final_stats=1)
[ -f "fuzz/$name/$name.dict" ] && options+=(-dict="fuzz/$name/$name.dict")
if [ -f "fuzz/$name/$name.options" ]; then
  while read -r option; do
    [ -n "$option" ] && [ "${option:0:1}" != "#" ] && options+=("$option")
  done < "fuzz/$name/$name.options"
fi
workers="${FUZZ_JOBS:-$(nproc)}"
if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
  # Fork mode even for one worker: a finding then ends only that worker's child, not the run.
  options+=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
elif ((workers > 1)); then
  options+=(-fork="$workers")
fi
inputs=("$corpus")
[ "$corpus" != "fuzz/corpus/$name" ] && inputs+=("fuzz/corpus/$name")
inputs+=("fuzz/regressions/$name")

# Failing inputs (slow-unit-* files are only reports of slow inputs).
failures() { find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
before="$(failures)"
status=0
if [ -n "${FUZZ_LOG:-}" ]; then
  mkdir -p "$(dirname "$FUZZ_LOG")"
  "build/fuzz/fuzz/fuzz_$name" "${options[@]}" "${inputs[@]}" 2>&1 | tee "$FUZZ_LOG" || status=$?
else
  "build/fuzz/fuzz/fuzz_$name" "${options[@]}" "${inputs[@]}" || status=$?
fi
after="$(failures)"
if ((after > before)); then
  echo "fuzz.sh: $((after - before)) new failing input(s) in $findings" >&2
  ((status != 0)) || status=1
fi
exit "$status"
