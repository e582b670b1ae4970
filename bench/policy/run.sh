#!/usr/bin/env bash
# HTTP policy benchmark (not part of scripts/test.sh): installs what is
# missing, builds, and runs policy_bench.py, which prints the figures of one
# run and their ratios.
#   bench/policy/run.sh [--seconds S] [--workers W] [--protocols h1,h2] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bench_install_peers
bench_build_vrx
bench_lift_nofile

exec /usr/bin/python3 bench/policy/policy_bench.py --build-dir "$bdir" "$@"
