#!/usr/bin/env bash
# TLS interception benchmark (not part of scripts/test.sh). Installs what is
# missing (the project's packages through scripts/deps.sh; sslsplit and
# mitmproxy, which only this benchmark uses, here), builds vrx and dovsim,
# compiles the load generator, raises the descriptor limit and runs
# tls_bench.py, which prints every figure and the ratios of one run.
#   bench/tls/run.sh [--seconds S] [--idle-flows N] [--workers 1,2,4]
#                    [--big-mb M] [--repeat N] [--no-mitmproxy] [--keep]
# VRX_BUILD_DIR picks the build tree (default build/, built with
# scripts/build.sh --fast).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bench_install_peers

bench_build_vrx
tl=$bdir/bench-tls/tlsload
bench_compile bench/tls/tlsload.cc "$tl" -lssl -lcrypto
# 10,000 idle intercepted flows hold 20,000 descriptors in vrx, as many in
# the client, origin and the other proxies.
bench_lift_nofile

exec /usr/bin/python3 bench/tls/tls_bench.py --build-dir "$bdir" --tlsload "$tl" "$@"
