#!/usr/bin/env bash
# Builds the trees: build/ (optimised, debug info), build-asan/ (ASan + UBSan)
# and, with --fuzz, build-fuzz/ (clang, libFuzzer targets).
# Usage: scripts/build.sh [--fast] [--fuzz] [ninja targets...]
#   --fast  only build/
set -euo pipefail
cd "$(dirname "$0")/.."

fast=0 fuzz=0 targets=()
for a in "$@"; do
  case "$a" in
    --fast) fast=1 ;;
    --fuzz) fuzz=1 ;;
    *) targets+=("$a") ;;
  esac
done

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

# Every tree is configured on every run with all of its options spelled out:
# a tree made earlier with other options (by hand, or by an older version of
# this script) is brought back to what it stands for, and cmake is quick when
# nothing changed.
configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVRX_TESTS=ON "$@" >/dev/null
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRX_SANITIZE=OFF -DVRX_FUZZ=OFF
ninja -C build -j"$jobs" "${targets[@]}"

if ((!fast)); then
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVRX_SANITIZE=ON -DVRX_FUZZ=OFF
  ninja -C build-asan -j"$jobs" "${targets[@]}"
fi

if ((fuzz)); then
  configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRX_SANITIZE=OFF -DVRX_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  ninja -C build-fuzz -j"$jobs"
fi
