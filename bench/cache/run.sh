#!/usr/bin/env bash
# Fetch and store operations per second and their latency (p50, p99) of one
# object cache instance against s3rver and a three-node redis cluster, for
# 1 KiB, 64 KiB and 8 MiB objects, as ratios to the direct path measured in
# the same run (plain libcurl and hiredis, one request at a time).
#
#   bench/cache/run.sh [build-dir] [--seconds S] [--inflight N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ $# -gt 0 ]] && shift
[[ $build = /* ]] || build=$root/$build
ninja -C "$build" cache_bench >/dev/null
VRX_SOURCE_DIR=$root "$build/bench/cache/cache_bench" "$@" 2> >(grep -v "RedisCluster connect\|Redis disconnect" >&2)
