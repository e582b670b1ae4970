#!/usr/bin/env bash
# Intake benchmark (not part of scripts/test.sh). Installs what is missing,
# builds vrx and dovsim, compiles flowgen and dovplay_v3, and runs
# intake_bench.py, which prints every figure and the ratios of one run.
#   bench/intake/run.sh [--seconds S] [--concurrency C] [--keep]
# VRX_BUILD_DIR picks the build tree (default build/, built with
# scripts/build.sh --fast). Needs root: the v3 figure runs in network
# namespaces with netfilter queues.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh

bash scripts/deps.sh
bench_build_vrx
fg=$bdir/bench-relay/flowgen
bench_compile bench/relay/flowgen.cc "$fg"
player=$bdir/bench-intake/dovplay_v3
bench_compile bench/intake/dovplay_v3.cc "$player" -lnetfilter_queue -lnfnetlink
bench_lift_nofile

exec /usr/bin/python3 bench/intake/intake_bench.py --build-dir "$bdir" --flowgen "$fg" --dovplay "$player" "$@"
