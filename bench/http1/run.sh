#!/usr/bin/env bash
# HTTP/1 inspection benchmark (not part of scripts/test.sh): installs what is
# missing (as bench/tls/run.sh does), builds, compiles bench/tls's load
# generator and runs http1_bench.py, which prints every figure and the
# ratios of one run.
#   bench/http1/run.sh [--seconds S] [--workers W] [--idle-flows N]
#                      [--big-mb M] [--gzip-mb M] [--repeat N] [--no-mitmproxy] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bench_install_peers

bench_build_vrx
ninja -C "$bdir" vrx_http_bench
tl=$bdir/bench-tls/tlsload
bench_compile bench/tls/tlsload.cc "$tl" -lssl -lcrypto
bench_lift_nofile

exec /usr/bin/python3 bench/http1/http1_bench.py --build-dir "$bdir" --tlsload "$tl" "$@"
