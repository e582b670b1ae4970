#!/usr/bin/env bash
# Creates the gateway's two CAs when they are missing: the trusted CA, whose
# certificate clients are given to trust, signs certificates for servers that
# passed verification; the untrusted CA, which no client trusts, signs those
# for servers that did not, so the client sees the failure too.
# Each PEM file holds the certificate and its private key, mode 0600.
#
#   scripts/gen-ca.sh [-d DIR] [-k rsa|ec] [-f]
#     -d DIR   where to write the files (default ./resource/vrx, the key
#              keeper's default paths relative to the engine's working directory)
#     -k TYPE  CA key type: rsa (2048 bits, default) or ec (P-256)
#     -f       replace files that exist
set -euo pipefail

dir=./resource/vrx
ktype=rsa
force=0
while getopts "d:k:fh" opt; do
  case $opt in
    d) dir=$OPTARG ;;
    k) ktype=$OPTARG ;;
    f) force=1 ;;
    h) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) exit 2 ;;
  esac
done

case $ktype in
  rsa) keyargs=(-newkey rsa:2048) ;;
  ec) keyargs=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
  *) echo "gen-ca.sh: key type must be rsa or ec" >&2; exit 2 ;;
esac

command -v openssl >/dev/null || { echo "gen-ca.sh: openssl is needed (scripts/deps.sh installs it)" >&2; exit 1; }

# Nothing this script writes is ever readable by others, not even for a moment.
umask 077
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_ca() { # file, common name
  local file=$1 cn=$2
  if [[ -e $file && $force -eq 0 ]]; then
    echo "gen-ca.sh: $file exists, kept"
    return
  fi
  local tmp=$work/ca
  openssl req -x509 -new -nodes "${keyargs[@]}" -sha256 -days 3650 \
    -subj "/O=Velkagate/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -keyout "$tmp.key" -out "$tmp.crt" 2>/dev/null
  cat "$tmp.crt" "$tmp.key" > "$tmp"
  chmod 0600 "$tmp"
  # Copied in next to the target first, so the final rename is atomic.
  cp "$tmp" "$file.tmp.$$"
  mv -f "$file.tmp.$$" "$file"
  echo "gen-ca.sh: wrote $file ($cn)"
}

make_ca "$dir/vexolab-ca.pem" "Velkagate Trusted CA"
make_ca "$dir/vexolab-ca-untrust.pem" "Velkagate Untrusted CA"
