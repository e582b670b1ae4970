#!/usr/bin/env bash
# Creates a pair of CAs (certificate and private key in one PEM file each,
# mode 0600) when they are missing. Run it with -h for the options.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/gen-ca.sh [-d DIR] [-k rsa|ec] [-s] [-f] [-h]

Creates the gateway's two CAs when they are missing:
  DIR/vexolab-ca.pem          the trusted CA: clients are given its certificate
                              to trust; it signs certificates for servers that
                              passed verification
  DIR/vexolab-ca-untrust.pem  the untrusted CA, which no client trusts: it signs
                              certificates for servers that did not, so the
                              client sees the failure too
Each file holds the certificate and its private key (mode 0600). Hand clients
the certificate alone: openssl x509 -in DIR/vexolab-ca.pem -out gateway-ca.crt

Options:
  -d DIR   where to write the files (default ./resource/vrx, where the engine
           looks for them when started from its working directory)
  -k TYPE  CA key type: rsa (2048 bits, default) or ec (P-256)
  -s       make the CAs of a certificate store (tools/certstore) instead: their
           subjects read "Velkagate Store ..." so that a certificate signed by
           the store is told apart from one the engine forged
  -f       replace files that exist
  -h       print this help and exit
EOF_USAGE
}

dir=./resource/vrx
ktype=rsa
force=0
role=
while getopts "d:k:sfh" opt; do
  case $opt in
    d) dir=$OPTARG ;;
    k) ktype=$OPTARG ;;
    s) role="Store " ;;
    f) force=1 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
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

make_ca "$dir/vexolab-ca.pem" "Velkagate ${role}Trusted CA"
make_ca "$dir/vexolab-ca-untrust.pem" "Velkagate ${role}Untrusted CA"
