#!/usr/bin/env bash
# Runs the driver's main job in the simulation: plugs a simulated USB audio device in (the
# built-in default headset unless one is named), loads and starts the driver on it and reports
# what happened. Builds what it needs first.
# Usage: scripts/run.sh [--ini FILE] [NAME | FILE.dev.bin [FILE.cfg1.bin] | --list]
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"

cd "$root"
bash scripts/bootstrap.sh
jobs="$(nproc)"
((jobs <= 4)) || jobs=4
cmake --preset default >/dev/null
# The build shows its progress on the terminal (a first build takes minutes); the report alone
# goes to standard output. The headphone-effect renderer is built beside the tool.
echo "run.sh: building usbaudio-sim and usbaudio-render..." >&2
cmake --build --preset default -j "$jobs" --target usbaudio-sim usbaudio-render >&2

# Descriptor files are named relative to where the command was given.
cd "$here"
# The run keeps whole seconds of audio in memory (the tone, what the device received, the
# recording): backing the heap with huge pages where the system offers them on request spares
# the simulation a page fault per 4 KB of it.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"
exec "$root/build/default/tools/usbaudio-sim" "$@"
