#!/usr/bin/env bash
# Relay benchmark (not part of scripts/test.sh). Installs what is missing,
# builds vrx and dovsim, compiles flowgen, raises the descriptor limit and
# runs relay_bench.py, which prints every figure and the ratios of one run.
#   bench/relay/run.sh [--seconds S] [--idle-flows N] [--workers W] [--keep]
# VRX_BUILD_DIR picks the build tree (default build/, built with
# scripts/build.sh --fast).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bash scripts/deps.sh
bench_build_vrx
fg=$bdir/bench-relay/flowgen
bench_compile bench/relay/flowgen.cc "$fg"
# 10,000 idle flows hold 20,000 descriptors in vrx alone.
bench_lift_nofile

exec /usr/bin/python3 bench/relay/relay_bench.py --build-dir "$bdir" --flowgen "$fg" "$@"
