#!/usr/bin/env bash
# Rule-engine benchmark (see bench/nork/README.md).
#
#   bench/nork/run.sh [build-dir] [--quick] [--seed N]
#
# 1. Scan throughput of one core for 1,000, 10,000 and 100,000 literal
#    patterns plus 100 regular expressions, whole and streamed, over a seeded
#    corpus of HTTP transactions, next to Hyperscan alone and memchr/memmem
#    passes over the same bytes; then the 10,000-literal set as pure block
#    lists and as keyword phrases, the two ends of what rule sets hold.
# 2. Scan latency of every call on two scanning threads while 100,000 rules
#    are replaced, against the same threads with no reload: scanners and the
#    update thread on separate CPUs, then sharing one, then with the scanners
#    at real-time priority so that other processes cannot preempt them.
#
# Rule files and the corpus are generated in a temporary directory, removed
# at the end. --quick uses 10,000 rules for the reloads and fewer rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
quick=0
seed=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) quick=1 ;;
    --seed) seed=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
[[ $build = /* ]] || build=$root/$build

ninja -C "$build" nork_bench >/dev/null
bin=$build/bench/nork/nork_bench
work=$(mktemp -d /tmp/nork-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

if ((quick)); then
  tput=(--rounds 3 --corpus-mib 16)
  reload=(--literals 10000 --reloads 2 --quiet-s 4)
else
  tput=()
  reload=(--reloads 3 --quiet-s 10)
fi

echo "machine: $(nproc) CPUs, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== scan throughput, one core"
"$bin" throughput --dir "$work" --seed "$seed" "${tput[@]}"
echo
echo "== 10,000 literals: block lists only (no phrases), then keyword phrases only"
for share in 0 1; do
  "$bin" throughput --dir "$work" --seed "$seed" --literals 10000 --phrases "$share" "${tput[@]}" |
    awk '/bodies only/ {done = 1} !done && /^\| (literal|\*\*|hyperscan alone  |nork  |nork \/ hyperscan|nork streaming)/'
done

for mode in "split" "shared" "split --rt"; do
  echo
  echo "== reload while scanning, pinning: $mode"
  # shellcheck disable=SC2086
  "$bin" reload --dir "$work" --seed "$seed" --pin $mode --diag --slow-ms 0.5 "${reload[@]}"
done
