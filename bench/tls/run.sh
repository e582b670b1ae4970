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
root=$PWD

bash scripts/deps.sh
missing=()
for p in sslsplit mitmproxy; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  echo "bench: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -n ${VRX_BUILD_DIR:-} ]]; then
  [[ -f $VRX_BUILD_DIR/build.ninja ]] ||
    cmake -S . -B "$VRX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$VRX_BUILD_DIR" vrx dovsim
else
  bash scripts/build.sh --fast vrx dovsim
fi
bdir=${VRX_BUILD_DIR:-$root/build}

mkdir -p "$bdir/bench-tls"
tl=$bdir/bench-tls/tlsload
if [[ ! -x $tl || bench/tls/tlsload.cc -nt $tl ]]; then
  g++ -O2 -std=c++17 -Wall -Wextra -pthread bench/tls/tlsload.cc -o "$tl" -lssl -lcrypto
fi

# 10,000 idle intercepted flows hold 20,000 descriptors in vrx, as many in
# the client, origin and the other proxies: lift the limits.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
echo "bench: descriptor limit $(ulimit -n)"

exec /usr/bin/python3 bench/tls/tls_bench.py --build-dir "$bdir" --tlsload "$tl" "$@"
