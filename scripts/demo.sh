#!/usr/bin/env bash
# The main command: installs what is missing, builds, and runs vrx between
# real clients (curl) and a local origin (nginx, HTTP and HTTPS), with dovsim
# standing in for DOV, a Kafka mock cluster for the policy log, and a local
# object store (s3rver) and redis for the web cache and the logged bodies.
# Shows the access-log lines, the returned control messages, the policy log
# and the statistics, then keeps running until interrupted.
#   --once   exit after the checks: status 0 only when every check passed
# Environment: VRX_DEMO_DIR (working directory, default ./demo-run),
#              VRX_BUILD_DIR (default ./build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

once=0
for a in "$@"; do
  case "$a" in
    --once) once=1 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $a" >&2; exit 2 ;;
  esac
done

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "installing what is missing"
bash scripts/deps.sh

say "building vrx and dovsim"
if [[ -n ${VRX_BUILD_DIR:-} ]]; then
  # A tree of one's own (side by side with other builds).
  if [[ ! -f $VRX_BUILD_DIR/build.ninja ]]; then
    cmake -S . -B "$VRX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$VRX_BUILD_DIR" vrx dovsim kafka_mock_cluster
else
  bash scripts/build.sh --fast vrx dovsim kafka_mock_cluster
fi

bdir=${VRX_BUILD_DIR:-$root/build}
vrx=$bdir/platform/vrx
dovsim=$bdir/tools/dovsim/dovsim
kafkamock=$bdir/testsupport/kafka_mock_cluster
work=${VRX_DEMO_DIR:-$root/demo-run}

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_until() { # seconds, description, command...
  local limit=$1 what=$2; shift 2
  local i
  for ((i = 0; i < limit * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for $what" >&2
  return 1
}

# INI keys: set_keys FILE SECTION.KEY=VALUE... (added when missing)
set_keys() {
  python3 "$root/scripts/profile_keys.py" "$@"
}

say "preparing $work"
rm -rf "$work"
mkdir -p "$work"/{log,run,origin/www,origin/tmp}
cp -r conf "$work/"
[[ -d resource ]] && cp -r resource "$work/"
# The gateway's CAs live only in this working directory (made anew each run,
# private keys mode 0600), so no key is ever left in the repository.
if [[ -f scripts/gen-ca.sh ]]; then
  bash scripts/gen-ca.sh -d "$work/resource/vrx" -k ec >/dev/null
fi

# nginx and the engine's Prometheus endpoint must be told their ports before
# they start: reserved ones, held for the demo by a background process (no
# other user of the pool, and no port the kernel picks, can take them).
python3 scripts/port_pool.py hold 5 >"$work/ports.txt" &
pids+=($!)
wait_until 30 "reserved ports" bash -c "[[ \$(wc -l <'$work/ports.txt') -ge 5 ]]"
{ read -r http_port; read -r https_port; read -r prom_port; read -r h2_port; read -r redis_port; } <"$work/ports.txt"

set_keys "$work/conf/vrx/vrx.conf" \
  system.nr_worker_threads=2 \
  STAT.statsd_set_prometheus_port="$prom_port" STAT.statsd_cycle=1 \
  dov.scm_socket_file=./run/scm.sock dov.ip=127.0.0.1 dov.send_switch=1 dov.watchdog_switch=1
sed -i 's/^min_level *=.*/min_level = info/' "$work/conf/vrx/zlog.conf"
# One DNS-over-HTTPS rule: queries for doh.demo.test are answered by the
# engine with 127.0.0.1 (docs/doh.md); every other query goes to the origin.
python3 - "$work/resource/nork/static_rules.json" <<'PY'
import json, sys
path = sys.argv[1]
rules = json.load(open(path))
t = rules["tables"]
t.setdefault("PXY_CTRL_COMPILE", []).append([1100, 0, "0x30", 0, 1, "", {"resolution": [{"qtype": "A", "answer": [
    {"atype": "A", "ttl": {"min": 60, "max": 60}, "value": "127.0.0.1"}]}]}, 1])
t["ZTQ_FIELD_DOH_QNAME"] = [[1, 1100, 1, "exact", 1, "", "doh.demo.test", 1]]
json.dump(rules, open(path, "w"), indent=1)
PY

# The origin's own certificate, from a CA made for this run only.
o=$work/origin
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=vrx demo origin CA" -keyout "$o/ca.key" -out "$o/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$o/server.key" -out "$o/server.csr" 2>/dev/null
# app.demo.test is the name the pinning client below asks for.
printf 'subjectAltName=DNS:localhost,DNS:app.demo.test,IP:127.0.0.1\n' >"$o/server.ext"
openssl x509 -req -in "$o/server.csr" -CA "$o/ca.pem" -CAkey "$o/ca.key" -CAcreateserial \
  -days 2 -extfile "$o/server.ext" -out "$o/server.pem" 2>/dev/null
chmod 600 "$o/ca.key" "$o/server.key"
# The engine verifies the origin against its trusted store: add the origin's CA.
mkdir -p "$work/resource/vrx/trusted_storage"
cp "$o/ca.pem" "$work/resource/vrx/trusted_storage/demo-origin-ca.pem"
# Clients trust the gateway's CA (its certificate only, never the key).
gateway_ca=$work/gateway-ca.crt
if [[ -f $work/resource/vrx/vexolab-ca.pem ]]; then
  openssl x509 -in "$work/resource/vrx/vexolab-ca.pem" -out "$gateway_ca"
fi

echo "<html><body>Hello through Velkagate</body></html>" >"$o/www/index.html"
head -c $((10 << 20)) /dev/urandom >"$o/www/10M.bin"
# A page the web cache may keep (not HTML, with a length and a lifetime).
head -c 16384 /dev/urandom >"$o/www/cached.bin"

cat >"$o/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
master_process off;
pid $o/nginx.pid;
error_log $o/error.log warn;
events { worker_connections 1024; }
http {
    access_log $o/access.log;
    client_body_temp_path $o/tmp/body;
    proxy_temp_path $o/tmp/proxy;
    fastcgi_temp_path $o/tmp/fastcgi;
    uwsgi_temp_path $o/tmp/uwsgi;
    scgi_temp_path $o/tmp/scgi;
    default_type application/octet-stream;
    gzip on;
    gzip_min_length 1;
    server {
        listen 127.0.0.1:$http_port;
        listen 127.0.0.1:$https_port ssl;
        # HTTP/2 on a port of its own: nginx answers a POST it cannot serve
        # before the client may send its body, which DoH clients over h2
        # would then never send (the DoH queries go to the port above).
        listen 127.0.0.1:$h2_port ssl http2;
        ssl_certificate $o/server.pem;
        ssl_certificate_key $o/server.key;
        root $o/www;
        location / { }
        location = /cached.bin { add_header Cache-Control "max-age=600"; }
    }
}
NGINX

say "starting the origin (nginx: http 127.0.0.1:$http_port, https 127.0.0.1:$https_port, h2 127.0.0.1:$h2_port)"
nginx -p "$o" -c "$o/nginx.conf" >"$o/nginx.stderr" 2>&1 &
pids+=($!)
wait_until 10 nginx bash -c "exec 3<>/dev/tcp/127.0.0.1/$https_port"

say "starting dovsim (DOV simulator)"
# Every port dovsim listens on is chosen by the system; its start-up lines
# say which, and the engine's profile is then given them.
(cd "$work" && exec "$dovsim" --listen 0="127.0.0.1:$http_port" --listen 0="127.0.0.1:$https_port" \
  --listen 0="127.0.0.1:$h2_port" \
  --scm-socket ./run/scm.sock --cmsg-port 0 --watchdog 0 \
  --policy-id 7 --tlv 45=text:AS64500 --events --output dovsim.jsonl 2>dovsim.stderr) &
pids+=($!)
wait_until 10 dovsim grep -q 'dovsim: ready' "$work/dovsim.stderr"
mapfile -t listen < <(sed -n 's/^dovsim: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/dovsim.stderr")
plain_port=${listen[0]} tls_port=${listen[1]} tls_h2_port=${listen[2]}
cmsg_port=$(sed -n 's/^dovsim: returned control messages on udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/dovsim.stderr")
watchdog_port=$(sed -n 's/^dovsim: watchdog port 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/dovsim.stderr")
set_keys "$work/conf/vrx/vrx.conf" dov.cmsg_port="$cmsg_port" dov.watchdog_port="$watchdog_port"
echo "dovsim: 127.0.0.1:$plain_port -> origin http, 127.0.0.1:$tls_port -> origin https," \
  "127.0.0.1:$tls_h2_port -> origin h2;" \
  "control messages back on udp $cmsg_port, watchdog on $watchdog_port"

say "starting a Kafka mock cluster and loading the example HTTP policy"
# The policy log goes to a one-broker mock cluster on loopback, which writes
# each record to kafka.jsonl.
(cd "$work" && exec "$kafkamock" POLICY-EVENT-LOG >kafka.jsonl 2>kafkamock.stderr) &
pids+=($!)
wait_until 10 "kafka mock cluster" grep -q '^bootstraps ' "$work/kafka.jsonl"
brokers=$(sed -n 's/^bootstraps //p' "$work/kafka.jsonl")
set_keys "$work/conf/vrx/vrx.conf" kafka.enable=1 kafka.NIC_NAME=lo kafka.KAFKA_BROKERLIST="$brokers"
set_keys "$work/conf/torvi/torvi_pxy.conf" LOG.en_sendlog=1

say "starting a local object store (s3rver)"
# Bodies of logged transactions go to a bucket of s3rver (installed by
# scripts/deps.sh), which binds a port of the kernel's choice and says which.
mkdir -p "$work/s3"
(cd "$work" && exec node "$root/tools/s3rver/node_modules/s3rver/bin/s3rver.js" -d "$work/s3" -a 127.0.0.1 -p 0 \
  --configure-bucket vrx-demo >s3rver.out 2>&1) &
pids+=($!)
wait_until 30 "s3rver" grep -q 'listening on 127.0.0.1:' "$work/s3rver.out"
s3_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/s3rver.out" | head -1)
set_keys "$work/conf/torvi/torvi_pxy.conf" LOG.CACHE_BUCKET_NAME=vrx-demo LOG.MINIO_IP_LIST=127.0.0.1 \
  LOG.MINIO_LISTEN_PORT="$s3_port"
echo "s3rver: 127.0.0.1:$s3_port, bucket vrx-demo"

say "starting a local redis for the web cache"
# The web cache keeps its objects in s3rver and their metadata in redis
# (store way 1; docs/web-cache.md, docs/object-cache.md).
mkdir -p "$work/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save '' --appendonly no \
  --logfile "$work/redis/redis.log" &
pids+=($!)
wait_until 15 "redis-server" bash -c "[[ \$(redis-cli -p $redis_port PING) == PONG ]]"
set_keys "$work/conf/torvi/torvi_pxy.conf" VELKA_CACHE.enable_cache=1 VELKA_CACHE.CACHE_BUCKET_NAME=vrx-demo \
  VELKA_CACHE.MINIO_IP_LIST=127.0.0.1 VELKA_CACHE.MINIO_LISTEN_PORT="$s3_port" VELKA_CACHE.CACHE_STORE_OBJECT_WAY=1 \
  VELKA_CACHE.REDIS_CLUSTER_IP_LIST=127.0.0.1 VELKA_CACHE.REDIS_CLUSTER_PORT_RANGE="$redis_port"
echo "redis: 127.0.0.1:$redis_port; web cache on (objects in s3rver, metadata in redis)"
# resource/torvi/example_policy.json (docs/http-policy.md) joins the rule file.
python3 - "$work/resource/nork/static_rules.json" resource/torvi/example_policy.json <<'PY'
import json, sys
rules, example = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
for name, rows in example["tables"].items():
    rules["tables"].setdefault(name, []).extend(rows)
rules.setdefault("files", {}).update(example["files"])
json.dump(rules, open(sys.argv[1], "w"), indent=1)
PY
echo "kafka: $brokers; example policy: www.casino.example is blocked, /old-portal/ redirected"

say "starting vrx in $work"
(cd "$work" && exec "$vrx" >vrx.stderr 2>&1) &
vrx_pid=$!
pids+=($vrx_pid)
wait_until 30 "vrx start-up" grep -q 'Velkagate initialized' "$work/vrx.stderr" || { tail -20 "$work/vrx.stderr"; exit 1; }
kill -0 "$vrx_pid"
grep -o 'Velkagate initialized, Version: [^ ]*' "$work/vrx.stderr" | head -1

passed=0 failed=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then
    printf '  \033[32mPASS\033[0m %s\n' "$what"; passed=$((passed + 1))
  else
    printf '  \033[31mFAIL\033[0m %s\n' "$what"; failed=$((failed + 1))
  fi
}

same_file() { cmp -s "$1" "$2"; }

say "sending traffic through the engine"
echo "\$ curl http://127.0.0.1:$plain_port/index.html"
curl -sS --noproxy '*' --max-time 10 -o "$work/get.out" "http://127.0.0.1:$plain_port/index.html" || true
cat "$work/get.out" 2>/dev/null || true
echo "\$ curl --http1.1 --compressed --cacert gateway-ca.crt https://localhost:$tls_port/index.html   (policy 7: intercepted)"
curl -sS --noproxy '*' --max-time 10 --http1.1 --compressed --cacert "$gateway_ca" -o "$work/tls.out" \
  -w 'certificate verified against the gateway CA; HTTP %{http_code}\n' \
  "https://localhost:$tls_port/index.html" || true
echo "\$ curl --http2 --cacert gateway-ca.crt https://localhost:$tls_h2_port/index.html   (intercepted HTTP/2)"
curl -sS --noproxy '*' --max-time 10 --http2 --cacert "$gateway_ca" -o "$work/h2.out" \
  -w 'HTTP/%{http_version} %{http_code}\n' "https://localhost:$tls_h2_port/index.html" || true
echo "\$ curl http://127.0.0.1:$plain_port/10M.bin"
curl -sS --noproxy '*' --max-time 60 -o "$work/10M.out" "http://127.0.0.1:$plain_port/10M.bin" || true
sha256sum "$o/www/10M.bin" "$work/10M.out" 2>/dev/null | sed 's/^/  /' || true
echo "\$ curl -H 'Host: www.casino.example' http://127.0.0.1:$plain_port/   (HTTP policy: a blocked site)"
curl -sS --noproxy '*' --max-time 10 -H 'Host: www.casino.example' -o "$work/blocked.out" \
  -w '%{http_code}\n' "http://127.0.0.1:$plain_port/" >"$work/blocked.code" || true
echo "  status $(cat "$work/blocked.code" 2>/dev/null): $(grep -o '<h1>[^<]*</h1>' "$work/blocked.out" 2>/dev/null)"
echo "\$ curl -H 'Host: www.casino.example' --cacert gateway-ca.crt https://localhost:$tls_port/   (the same, intercepted)"
curl -sS --noproxy '*' --max-time 10 -H 'Host: www.casino.example' --cacert "$gateway_ca" -o "$work/blocked-tls.out" \
  -w '%{http_code}\n' --resolve "localhost:$tls_port:127.0.0.1" "https://localhost:$tls_port/" \
  >"$work/blocked-tls.code" || true
echo "  status $(cat "$work/blocked-tls.code" 2>/dev/null)"
echo "\$ curl -A sqlmap/1.7 http://127.0.0.1:$plain_port/index.html   (HTTP policy: a monitored client, its bodies logged)"
curl -sS --noproxy '*' --max-time 10 -A sqlmap/1.7 -o "$work/monitored.out" "http://127.0.0.1:$plain_port/index.html" || true

echo "\$ curl -D - --cacert gateway-ca.crt https://localhost:$tls_port/cached.bin   (twice: the web cache)"
# The first request goes to the origin and the engine stores the page; once
# its upload has ended, the same request is answered from the object store.
cache_get() { # output file, header file
  curl -sS --noproxy '*' --max-time 10 --cacert "$gateway_ca" -D "$2" -o "$1" "https://localhost:$tls_port/cached.bin"
}
cache_get "$work/cached1.out" "$work/cached1.head" || true
echo "  first:  $(head -1 "$work/cached1.head" 2>/dev/null | tr -d '\r'), $(grep -ci '^X-VK-Cache-Lookup:' "$work/cached1.head" 2>/dev/null) X-VK-Cache-Lookup header(s)"
served_from_cache() { cache_get "$work/cached2.out" "$work/cached2.head" && grep -qi '^X-VK-Cache-Lookup: HIT' "$work/cached2.head"; }
wait_until 15 "a cache hit" served_from_cache || true
echo "  second: $(head -1 "$work/cached2.head" 2>/dev/null | tr -d '\r'), $(grep -i '^X-VK-Cache-Lookup:' "$work/cached2.head" 2>/dev/null | tr -d '\r')"

echo "\$ openssl s_client -connect 127.0.0.1:$tls_port (the certificate the client sees: forged by the engine)"
openssl s_client -connect "127.0.0.1:$tls_port" -servername localhost -CAfile "$gateway_ca" </dev/null \
  >"$work/s_client.out" 2>/dev/null || true
grep -E '^(subject|issuer)=|Verify return code' "$work/s_client.out" | sed 's/^/  /' || true
echo "  (the origin's own certificate: $(openssl x509 -in "$o/server.pem" -noout -issuer))"

echo "\$ curl -v --cacert gateway-ca.crt https://localhost:$tls_port/10M.bin   (an intercepted HTTPS download)"
curl -v -sS --noproxy '*' --max-time 60 --cacert "$gateway_ca" -o "$work/10M-tls.out" \
  "https://localhost:$tls_port/10M.bin" 2>"$work/curl-tls.err" || true
tls_issuer=$(sed -n 's/^\*  issuer: //p' "$work/curl-tls.err" | head -1)
echo "  certificate curl saw: issuer $tls_issuer"
sha256sum "$o/www/10M.bin" "$work/10M-tls.out" 2>/dev/null | sed 's/^/  /' || true

# A client that pins its server: it trusts the origin's CA alone and the
# origin's public key. It refuses the forged certificate once; the engine
# remembers the refusal and passes its next flows through untouched.
pin=$(openssl x509 -in "$o/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)
pinned_curl() { # output file
  curl -v -sS --noproxy '*' --max-time 10 --cacert "$o/ca.pem" --pinnedpubkey "sha256//$pin" \
    --resolve "app.demo.test:$tls_port:127.0.0.1" -o "$1" "https://app.demo.test:$tls_port/index.html"
}
echo "\$ curl --cacert origin/ca.pem --pinnedpubkey sha256//$pin https://app.demo.test:$tls_port/index.html"
echo "  first attempt (the engine intercepts, the client refuses the forged certificate):"
pinned_curl "$work/pinned1.out" 2>"$work/pinned1.err" && pinned1=ok || pinned1=refused
grep -E '^curl: \([0-9]+\)' "$work/pinned1.err" | sed 's/^/    /' || true
wait_until 10 "the refused flow to end" bash -c "grep -q 'Failed to create SSL downstream' '$work/log/vrx.log'" || true
echo "  second attempt (passed through: the client talks to the origin itself):"
pinned_curl "$work/pinned2.out" 2>"$work/pinned2.err" && pinned2=ok || pinned2=failed
pinned_issuer=$(sed -n 's/^\*  issuer: //p' "$work/pinned2.err" | head -1)
echo "    certificate curl saw: issuer $pinned_issuer; $(cat "$work/pinned2.out" 2>/dev/null)"

echo "\$ curl -4 --doh-url https://localhost:$tls_port/dns-query --cacert gateway-ca.crt http://doh.demo.test:$plain_port/index.html"
echo "  (the engine answers the DoH query for doh.demo.test itself: 127.0.0.1)"
curl -4 -sS --noproxy '*' --max-time 10 --doh-url "https://localhost:$tls_port/dns-query" --cacert "$gateway_ca" \
  -o "$work/doh.out" "http://doh.demo.test:$plain_port/index.html" 2>"$work/doh.err" || true
echo "\$ curl -4 --doh-url https://localhost:$tls_port/dns-query --cacert gateway-ca.crt http://other.demo.test:$plain_port/"
echo "  (no rule: the query passes through to the origin, which is no DoH server, so the name stays unresolved)"
curl -4 -sS --noproxy '*' --max-time 10 --doh-url "https://localhost:$tls_port/dns-query" --cacert "$gateway_ca" \
  -o /dev/null "http://other.demo.test:$plain_port/" 2>"$work/doh-other.err" || true
sed 's/^/    /' "$work/doh-other.err"

say "checks"
check "plain HTTP GET relayed" same_file "$o/www/index.html" "$work/get.out"
check "TLS GET intercepted (client trusts the gateway CA, engine verified the origin)" \
  same_file "$o/www/index.html" "$work/tls.out"
forged() { grep -q '^issuer=.*Velkagate Trusted CA' "$work/s_client.out" && grep -q 'Verify return code: 0' "$work/s_client.out"; }
check "the client sees a certificate forged by the gateway CA" forged
check "10 MiB download byte for byte" same_file "$o/www/10M.bin" "$work/10M.out"
check "10 MiB HTTPS download intercepted byte for byte, certificate from the gateway CA" \
  bash -c "cmp -s '$o/www/10M.bin' '$work/10M-tls.out' && [[ '$tls_issuer' == *'Velkagate Trusted CA'* ]]"
check "a client that pins its server refuses the forged certificate, then is passed through" \
  bash -c "[[ $pinned1 == refused && $pinned2 == ok && '$pinned_issuer' == *'vrx demo origin CA'* ]] &&
           cmp -s '$o/www/index.html' '$work/pinned2.out'" &&
  wait_until 10 "the pass-through access line" grep -q ' access: .* PASSTHROUGH ' "$work/log/vrx.log"

# at least four flows: GET, TLS GET, download, s_client (and more since)
check "an access-log line for each flow" wait_until 10 "access lines" bash -c "[[ \$(grep -c ' access: ' '$work/log/vrx.log') -ge 4 ]]"
check "a returned control message for each flow" wait_until 10 "returned messages" bash -c "[[ \$(grep -c '\"event\":\"cmsg\"' '$work/dovsim.jsonl') -ge 4 ]]"
check "statistics file log/vrx.fs2 counts the closed streams" wait_until 10 "vrx.fs2" grep -q stm_cls "$work/log/vrx.fs2"
prom="http://127.0.0.1:$prom_port/vrx_prometheus"
prom_closed() { curl -sS --noproxy '*' --max-time 5 "$prom" | awk '$1 == "vrx3a_stm_cls" && $2 >= 4 { ok = 1 } END { exit !ok }'; }
check "Prometheus endpoint reports the closed streams" wait_until 10 "prometheus" prom_closed
check "watchdog connected to dovsim" grep -q 'DOV watchdog connection is established.' "$work/log/vrx.log"
# The HTTP plugin's line of the intercepted request: method, url, HTTP
# version, status, content type and content encoding.
http_line=" access: .* GET localhost:$tls_port/index.html HTTP/1.1 200 text/html gzip "
check "the HTTP plugin logs the intercepted HTTPS request (method, url, status, type, encoding)" \
  wait_until 10 "the HTTP access line" grep -q "$http_line" "$work/log/http.log"
check "a DoH query a rule resolves is answered by the engine (curl fetched doh.demo.test from 127.0.0.1)" \
  same_file "$o/www/index.html" "$work/doh.out"
check "a DoH query no rule resolves passes through to the origin" \
  bash -c "grep -q 'POST /dns-query' '$o/access.log' && grep -q 'Doh no hit answer type, PASSTHROUGH' '$work/log/doh.log'"
check "HTTP policy: a blocked site gets the policy's block page, plain and intercepted" \
  bash -c "[[ \$(cat '$work/blocked.code') == 403 && \$(cat '$work/blocked-tls.code') == 403 ]] &&
           grep -q 'Blocked by policy 1' '$work/blocked.out' && grep -q 'Blocked by policy 1' '$work/blocked-tls.out'"
check "HTTP policy: each block is logged to Kafka" \
  wait_until 15 "policy log records" bash -c "[[ \$(grep -c '\"common_sub_action\":\"deny\"' '$work/kafka.jsonl') -ge 2 ]]"
# The monitored request's record names the object holding its response
# body; the object store gives back the page the client got.
stored_body() {
  local url
  url=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    if line.startswith("{"):
        r = json.loads(line)
        if r.get("common_sub_action") == "monitor" and "http_response_body" in r:
            print(r["http_response_body"]); break' "$work/kafka.jsonl")
  [[ -n $url ]] && curl -sS --noproxy '*' --max-time 5 -o "$work/stored-body.out" "$url" &&
    cmp -s "$work/stored-body.out" "$o/www/index.html"
}
check "HTTP policy: a monitored transaction's record names its response body, stored in the object store" \
  wait_until 15 "the stored body" stored_body
check "web cache: the page's second request is served from the object store (X-VK-Cache-Lookup: HIT), byte for byte" \
  bash -c "grep -qi '^X-VK-Cache-Lookup: HIT' '$work/cached2.head' && cmp -s '$o/www/cached.bin' '$work/cached2.out' &&
           ! grep -qi '^X-VK-Cache-Lookup:' '$work/cached1.head'"
# The HTTP2 plugin's line of the intercepted h2 request (curl --http2).
h2_logged() {
  same_file "$o/www/index.html" "$work/h2.out" &&
    wait_until 10 "the HTTP2 request line" grep -q " 0 request stream_id:1 GET localhost:$tls_h2_port/index.html HTTP2.0 " \
      "$work/log/http2.log"
}
check "an intercepted HTTP/2 transaction, byte for byte, in the HTTP2 plugin's log" h2_logged
check "vrx still running" kill -0 "$vrx_pid"

say "access log ($work/log/vrx.log)"
grep ' access: ' "$work/log/vrx.log" | tail -n 10 || true

say "HTTP transactions ($work/log/http.log)"
grep ' access: ' "$work/log/http.log" | tail -n 10 || true

say "DNS over HTTPS ($work/log/doh.log)"
grep -E 'Hit domain|PASSTHROUGH' "$work/log/doh.log" | tail -n 4 || true
say "HTTP/2 frames relayed ($work/log/http2.log)"
grep -E ' (request|response) stream_id:' "$work/log/http2.log" | tail -n 4 || true

say "returned control messages ($work/dovsim.jsonl)"
python3 - "$work/dovsim.jsonl" <<'PY' || true
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event") != "cmsg":
        continue
    els = ", ".join(f'{e["name"][9:]}={json.dumps(e["value"])}' for e in r["elements"]
                    if e["type"] in (10, 16, 17, 25, 45) or 18 <= e["type"] <= 24)
    print(f'  {r["size"]} bytes from {r["peer"]}: {els}')
PY

say "policy log records in Kafka ($work/kafka.jsonl)"
python3 - "$work/kafka.jsonl" <<'PY' || true
import json, sys
for line in open(sys.argv[1]):
    if not line.startswith("{"):
        continue
    r = json.loads(line)
    if "common_policy_id" not in r or r.get("common_schema_type") != "HTTP":
        continue
    print(f'  policy {r["common_policy_id"]} {r["common_sub_action"]}: {r.get("http_request_line", "")} '
          f'from {r.get("common_client_ip")}:{r.get("common_client_port")}')
    for field in ("http_request_body", "http_response_body"):
        if field in r:
            print(f'    {field}: {r[field]}')
PY

say "statistics: $work/log/vrx.fs2"
cat "$work/log/vrx.fs2" 2>/dev/null | head -n 40 || true
say "web cache statistics: $work/log/cache.fs2"
cat "$work/log/cache.fs2" 2>/dev/null | head -n 20 || true
say "statistics: curl $prom"
curl -sS --noproxy '*' --max-time 5 "$prom" | grep -E '^vrx3a_' || true

say "result"
echo "$passed passed, $failed failed"
if ((once)); then
  if ((failed)); then exit 1; fi
  exit 0
fi
cat <<EOF

Running. Try:
  curl http://127.0.0.1:$plain_port/index.html
  curl --cacert $gateway_ca https://localhost:$tls_port/index.html
  curl -v --cacert $gateway_ca -o /dev/null https://localhost:$tls_port/10M.bin 2>&1 | grep issuer
  tail -f $work/log/vrx.log $work/dovsim.jsonl
  curl http://127.0.0.1:$prom_port/vrx_prometheus
Press Ctrl-C to stop.
EOF
while kill -0 "$vrx_pid" 2>/dev/null; do sleep 1; done
echo "demo: vrx exited" >&2
exit 1
