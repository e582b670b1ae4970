# What the benchmarks' run.sh scripts share; sourced from the top of the
# tree, after `set -euo pipefail`.

# Installs what is missing: the project's packages through scripts/deps.sh,
# and the peer proxies only the benchmarks compare against (sslsplit,
# mitmproxy).
bench_install_peers() {
  bash scripts/deps.sh
  local missing=() p
  for p in sslsplit mitmproxy; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO=sudo
    echo "bench: installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Builds vrx and dovsim. VRX_BUILD_DIR picks the build tree (default
# build/, built with scripts/build.sh --fast). Sets bdir to the build tree.
bench_build_vrx() {
  if [[ -n ${VRX_BUILD_DIR:-} ]]; then
    [[ -f $VRX_BUILD_DIR/build.ninja ]] ||
      cmake -S . -B "$VRX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C "$VRX_BUILD_DIR" vrx dovsim
  else
    bash scripts/build.sh --fast vrx dovsim
  fi
  bdir=${VRX_BUILD_DIR:-$PWD/build}
}

# Compiles a one-file load tool when it is missing or older than its source.
#   bench_compile SOURCE OUTPUT [LIBS...]
bench_compile() {
  local src=$1 out=$2
  shift 2
  mkdir -p "$(dirname "$out")"
  if [[ ! -x $out || $src -nt $out ]]; then
    g++ -O2 -std=c++17 -Wall -Wextra -pthread "$src" -o "$out" "$@"
  fi
}

# Lifts the soft descriptor limit to the hard one, and the hard one too
# where we may: idle-flow figures hold tens of thousands of descriptors.
bench_lift_nofile() {
  ulimit -Hn 1048576 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)"
  echo "bench: descriptor limit $(ulimit -n)"
}
