#!/usr/bin/env bash
# Relay benchmark (not part of scripts/test.sh). Installs what is missing,
# builds vrx and dovsim, compiles flowgen, raises the descriptor limit and
# runs relay_bench.py, which prints every figure and the ratios of one run.
#   bench/relay/run.sh [--seconds S] [--idle-flows N] [--workers W] [--keep]
# VRX_BUILD_DIR picks the build tree (default build/, built with
# scripts/build.sh --fast).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

bash scripts/deps.sh
if [[ -n ${VRX_BUILD_DIR:-} ]]; then
  [[ -f $VRX_BUILD_DIR/build.ninja ]] ||
    cmake -S . -B "$VRX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$VRX_BUILD_DIR" vrx dovsim
else
  bash scripts/build.sh --fast vrx dovsim
fi
bdir=${VRX_BUILD_DIR:-$root/build}

mkdir -p "$bdir/bench-relay"
fg=$bdir/bench-relay/flowgen
if [[ ! -x $fg || bench/relay/flowgen.cc -nt $fg ]]; then
  g++ -O2 -std=c++17 -Wall -Wextra -pthread bench/relay/flowgen.cc -o "$fg"
fi

# 10,000 idle flows hold 20,000 descriptors in vrx alone: lift the soft limit
# to the hard one, and the hard one too where we may.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
echo "bench: descriptor limit $(ulimit -n)"

exec /usr/bin/python3 bench/relay/relay_bench.py --build-dir "$bdir" --flowgen "$fg" "$@"
