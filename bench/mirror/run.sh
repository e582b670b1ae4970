#!/usr/bin/env bash
# Traffic mirror benchmark (not part of scripts/test.sh; needs root for the
# veth pair and its namespace). Builds vrx and dovsim and runs
# mirror_bench.py, which prints the figures with mirroring off, through the
# pcap device and through the quarn device, and their ratios.
#   bench/mirror/run.sh [--seconds S] [--big-mb M] [--repeat N] [--keep]
# VRX_BUILD_DIR picks the build tree (default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bash scripts/deps.sh
bench_build_vrx
exec /usr/bin/python3 bench/mirror/mirror_bench.py --build-dir "$bdir" "$@"
