#!/usr/bin/env bash
# Web cache benchmark (not part of scripts/test.sh): installs what is
# missing, builds, and runs web_cache_bench.py, which prints the figures of
# one run and their ratios. Runs at a higher priority than the builds around
# it where the user may raise it.
#   bench/cache/run_web_cache.sh [--seconds S] [--workers W] [--latency-requests N] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bench_install_peers
bench_build_vrx
bench_lift_nofile

prio=()
nice -n -5 true 2>/dev/null && prio=(nice -n -5)
exec "${prio[@]}" /usr/bin/python3 bench/cache/web_cache_bench.py --build-dir "$bdir" "$@"
