#!/usr/bin/env bash
# Throughput of the shared TLS stores against the handshake rate of one core.
#
#   bench/tlsstores/run.sh [build-dir] [--entries N] [--threads N] [--seconds S]
#
# Builds tlsstores_bench in the build tree (default: build), runs it, then
# "openssl speed rsa2048 ecdsap256" on one core, and prints how many store
# operations one thread does in the time one core needs for the private-key
# operation of one full handshake (the engine signs with the forged key on
# every full handshake toward a client). A ratio far above 1 means the store
# is not what limits the handshake path.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ $# -gt 0 ]] && shift
[[ $build = /* ]] || build=$root/$build

ninja -C "$build" tlsstores_bench >/dev/null
out=$(mktemp)
speed=$(mktemp)
trap 'rm -f "$out" "$speed"' EXIT

"$build/bench/tlsstores/tlsstores_bench" "$@" | tee "$out"
echo
echo "openssl speed -seconds 3 rsa2048 ecdsap256 (one core)..."
openssl speed -seconds 3 rsa2048 ecdsap256 >"$speed" 2>/dev/null
rsa_sign=$(awk '/^rsa 2048 bits/ {print $(NF-1)}' "$speed")
rsa_verify=$(awk '/^rsa 2048 bits/ {print $NF}' "$speed")
ec_sign=$(awk '/ecdsa \(nistp256\)/ {print $(NF-1)}' "$speed")
ec_verify=$(awk '/ecdsa \(nistp256\)/ {print $NF}' "$speed")
threads=$(awk '/^entries/ {print $4}' "$out" | tr -d ,)
printf 'one core: rsa2048 %s sign/s %s verify/s, ecdsa p256 %s sign/s %s verify/s\n' \
  "$rsa_sign" "$rsa_verify" "$ec_sign" "$ec_verify"
echo
printf '%-30s %14s %12s %16s %16s\n' figure "per second" "per thread" "x rsa2048 hs" "x p256 hs"
awk -v t="$threads" -v rsa="$rsa_sign" -v ec="$ec_sign" '
  /^RESULT/ {
    name = $2; rate = $3
    n = (name ~ /_set$|_write$|_1thread$/) ? 1 : t
    per = rate / n
    printf "%-30s %14.0f %12.0f %16.1f %16.1f\n", name, rate, per, per / rsa, per / ec
  }' "$out"
