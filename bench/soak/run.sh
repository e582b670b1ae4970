#!/usr/bin/env bash
# Soak (not part of scripts/test.sh): installs what is missing, builds vrx
# and dovsim, raises the descriptor limit and runs soak_bench.py, which
# prints the figures and verdicts of the run.
#   bench/soak/run.sh [--minutes M] [--flows N] [--workers W] [--idle S] [--keep]
# VRX_BUILD_DIR picks the build tree (default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bash scripts/deps.sh
bench_build_vrx
bench_lift_nofile

exec /usr/bin/python3 bench/soak/soak_bench.py --build-dir "$bdir" "$@"
