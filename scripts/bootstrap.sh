#!/usr/bin/env bash
# Installs from Debian's packages whatever the build needs and this machine lacks.
set -euo pipefail

# libmysofa-dev brings libmysofa1 and the measured head-related set (its default SOFA file) from
# which tools/tablegen makes the driver's constant filter tables at build time.
# clang and libclang-rt-14-dev (the libFuzzer runtime) build the fuzz preset (scripts/fuzz.sh).
# The benchmarks (built with the default preset) measure against peers: zita-convolver and FFTW
# for the ZPR engine, x42-plugins (its dpl.lv2 peak limiter, loaded at run time) for the limiter.
# ccache caches compilations across build trees and clones (CI builds a fresh clone here); lld
# links the test programs much faster than the GNU linker.
# libsndfile1-dev reads and writes the audio files of the command-line tool (tools/ only).
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in cmake ninja-build g++ python3 libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev \
           libmysofa-dev libzita-convolver-dev x42-plugins clang libclang-rt-14-dev \
           libsndfile1-dev ccache lld; do
  have_pkg "$pkg" || need+=("$pkg")
done

if ((${#need[@]})); then
  echo "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
