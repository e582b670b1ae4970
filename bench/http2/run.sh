#!/usr/bin/env bash
# HTTP/2 inspection benchmark (not part of scripts/test.sh): installs what is
# missing, builds, and runs http2_bench.py, which prints every figure and the
# ratios of one run.
#   bench/http2/run.sh [--seconds S] [--workers W] [--idle-flows N] [--big-mb M]
#                      [--repeat N] [--no-mitmproxy] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bench_install_peers

bench_build_vrx
ninja -C "$bdir" vrx_http_bench
bench_lift_nofile

exec /usr/bin/python3 bench/http2/http2_bench.py --build-dir "$bdir" "$@"
