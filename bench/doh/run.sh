#!/usr/bin/env bash
# DoH benchmark (not part of scripts/test.sh): installs what is missing,
# builds, and runs doh_bench.py, which prints every figure and the ratios of
# one run.
#   bench/doh/run.sh [--seconds S] [--workers W] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bench_install_peers
bench_build_vrx
bench_lift_nofile

exec /usr/bin/python3 bench/doh/doh_bench.py --build-dir "$bdir" "$@"
