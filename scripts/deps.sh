#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev
  # engine dependencies
  libevent-dev libssl-dev libcurl4-openssl-dev libhiredis-dev libnghttp2-dev
  libhttp-parser-dev zlib1g-dev libbrotli-dev libpcre2-dev libctemplate-dev
  libxml2-dev libcjson-dev libhyperscan-dev librdkafka-dev
  libnetfilter-queue-dev libpcap-dev libsystemd-dev libspdlog-dev
  ca-certificates
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-brotli python3-h2 curl openssl redis-server procps iproute2
  nghttp2-client
  # DoH tests: dnspython's DoH client (over httpx) and a dnslib resolver
  python3-dnspython python3-httpx python3-dnslib
  nginx haproxy
  nodejs
  tshark
  # the netfilter-queue intake tests: rules, namespaces and packet crafting
  nftables iptables python3-scapy
  # systemd-analyze, which checks the shipped service unit
  systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of nodejs and is a package of its own in others.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# s3rver, the S3-compatible store of the object cache tests, pinned by the
# lock file; installed again only when the lock file changed.
s3dir="$(dirname "$0")/../tools/s3rver"
if ! cmp -s "$s3dir/package-lock.json" "$s3dir/node_modules/.vrx-installed-lock" 2>/dev/null; then
  (cd "$s3dir" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.vrx-installed-lock)
fi
