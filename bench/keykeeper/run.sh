#!/usr/bin/env bash
# Keyring latency seen by a worker in local CA mode.
#
#   bench/keykeeper/run.sh [build-dir] [keykeeper_bench options]
#
# Builds keykeeper_bench in the build tree (default: build) and runs it; the
# options (--misses, --hits, --pool, --threads, --sustain, --ec-keys, --ec-ca)
# are passed on. See README.md for what each figure is.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ $# -gt 0 ]] && shift
[[ $build = /* ]] || build=$root/$build

ninja -C "$build" keykeeper_bench >/dev/null
"$build/bench/keykeeper/keykeeper_bench" "$@"
