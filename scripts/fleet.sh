#!/usr/bin/env bash
# `make fleet`: a fleet of virtual modules against local peers of its own, started on free
# loopback ports so that a `make run` beside it keeps its ports: the broker with mutual TLS and
# the access list of scripts/broker.acl, the report server (its database and its page, to watch
# the fleet while it runs), the HTTP server of the version file, and a hub that reads every
# device's messages. The fleet itself is the certificate server: each module downloads a
# certificate of its own (common name: its IMEI), so that the broker knows every module by its
# identity and lets it publish on its own topic only.
# Everything goes to ROOT: the module roots, peers/ (configuration and logs of the peers, the
# report database, the hub's messages), pki/ (the fleet's CA, the broker's and the hub's
# certificates, the modules' identities). pki/ is kept from one run to the next, since a
# thousand keys take minutes of CPU to make; the rest is wiped first.
set -uo pipefail
build=$1 root=$2 modules=$3 for=$4 ramp=$5 clock=$6 scenario=$7
python=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "$modules" ]]; then
  echo "fleet: MODULES=N is required (e.g. make fleet MODULES=1000 FOR=5m)" >&2
  exit 2
fi
root=$(realpath -m "$root")
mkdir -p "$root"
find "$root" -mindepth 1 -maxdepth 1 ! -name pki -exec rm -rf {} +
mkdir -p "$root/peers" "$root/pki"
peers=$root/peers pki=$root/pki

# A thousand modules hold a thousand broker connections and their own files at once: the fleet,
# its modules and the broker get the most open files the system allows.
ulimit -n "$(ulimit -Hn)"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# The fleet's PKI: a CA, which signs the broker's certificate for the server host, the hub's
# and (in the fleet, kept in pki/identities/) one for every module. Made once.
[[ -s "$pki/ca.crt" && -s "$pki/ca.key" && -s "$pki/server.crt" && -s "$pki/hub.crt" ]] || (
  cd "$pki" || exit 1
  rm -rf identities
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 -subj "/CN=fleet CA" 2>/dev/null
  openssl genrsa -traditional -out server.key 2048 2>/dev/null
  openssl req -new -key server.key -out server.csr -subj "/CN=server.example.net" 2>/dev/null
  printf 'subjectAltName=DNS:server.example.net\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 3650 -extfile server.ext 2>/dev/null
  openssl genrsa -traditional -out hub.key 2048 2>/dev/null
  openssl req -new -key hub.key -out hub.csr -subj "/CN=hub" 2>/dev/null
  openssl x509 -req -in hub.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out hub.crt -days 3650 2>/dev/null
  chmod a+r ./*
) || { echo "fleet: cannot make the fleet's PKI" >&2; exit 1; }
chmod a+rx "$root" "$peers" "$pki"

# Ports nobody listens on right now, one per peer.
read -r broker_port http_port < <("$python" -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

# The report server, on free ports of its own choosing: every report stored in peers/reports.db,
# the page of all the fleet's devices.
"$build/report_server" --udp 0 --http 0 --db "$peers/reports.db" >/dev/null 2>"$peers/report_server.log" &
pids+=($!)
report_port= page_port=
for _ in $(seq 50); do
  report_port=$(sed -n 's/^report_server: listening on udp 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$peers/report_server.log")
  page_port=$(sed -n 's|^report_server: live page on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$peers/report_server.log")
  [[ -n "$report_port" && -n "$page_port" ]] && break
  sleep 0.1
done
if [[ -z "$report_port" || -z "$page_port" ]]; then
  echo "fleet: the report server did not start (see $peers/report_server.log)" >&2
  exit 1
fi
echo "fleet: page http://127.0.0.1:$page_port/"

www=$peers/www
mkdir -p "$www/TrackFirmware/norvane/4G/pelmar"
"$build/tracker" --version >"$www/TrackFirmware/norvane/4G/pelmar/version.txt"

# The broker as `make run` sets it up (every client known by its certificate's common name, the
# access list deciding what it may publish and read), with room for the whole fleet: no cap on
# connections, and connections and refusals logged, so that the sessions can be counted.
cat >"$peers/mosquitto.conf" <<CONF
allow_anonymous false
acl_file $here/broker.acl
max_connections -1
log_dest file $peers/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
log_type debug
connection_messages true
listener $broker_port 127.0.0.1
cafile $pki/ca.crt
certfile $pki/server.crt
keyfile $pki/server.key
require_certificate true
use_identity_as_username true
CONF
touch "$peers/mosquitto.log" && chmod a+rw "$peers/mosquitto.log"

mosquitto -c "$peers/mosquitto.conf" >"$peers/mosquitto.out" 2>&1 &
broker_pid=$!
pids+=($broker_pid)
"$python" -m http.server --bind 127.0.0.1 "$http_port" --directory "$www" >"$peers/http.log" 2>&1 &
pids+=($!)
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 50); do
  listening "$broker_port" && listening "$http_port" && break
  sleep 0.1
done
for peer in "$broker_port mosquitto" "$http_port http"; do
  set -- $peer
  listening "$1" || { echo "fleet: the $2 peer is not listening on 127.0.0.1:$1 (see $peers)" >&2; exit 1; }
done
# The hub reads what every device publishes.
mosquitto_sub -h 127.0.0.1 -p "$broker_port" --cafile "$pki/ca.crt" --cert "$pki/hub.crt" \
  --key "$pki/hub.key" --insecure -t 'devices/+/debug/#' -v >"$peers/hub.log" 2>&1 &
pids+=($!)

# The modules' world: the scenario with the server host mapped to these peers (given before the
# scenario's maps, since the first map of a destination holds). The certificate server is the
# fleet's own; FTP is not served, as the version file offers no newer image.
echo "fleet: peers in $peers (broker 127.0.0.1:$broker_port, version file 127.0.0.1:$http_port," \
  "reports udp 127.0.0.1:$report_port)" >&2
args=(--modules "$modules" --root "$root/modules" --scenario "${scenario:-$here/../scenarios/default.scn}"
  --pki "$pki" --clock "$clock"
  --report-server "127.0.0.1:$report_port" --report-api "http://127.0.0.1:$page_port"
  --map server.example.net:8883 "127.0.0.1:$broker_port" --map server.example.net:80 "127.0.0.1:$http_port")
[[ -n "$for" ]] && args+=(--for "$for")
[[ -n "$ramp" ]] && args+=(--ramp "$ramp")
"$build/fleet" "${args[@]}"
status=$?

# What the broker and the hub saw.
sessions=$(grep -c ' as .* (p[0-9], c[0-9], k[0-9]*, u.[0-9]\{15\}.)' "$peers/mosquitto.log")
identities=$(grep -o ' u.[0-9]\{15\}.)' "$peers/mosquitto.log" | sort -u | wc -l)
denied=$(grep -c 'Denied PUBLISH' "$peers/mosquitto.log")
heard=$(grep -o '^devices/[0-9]\{15\}/' "$peers/hub.log" | sort -u | wc -l)
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$broker_pid/stat" 2>/dev/null)
echo "broker: $sessions device sessions accepted, under $identities identities; $denied publications denied;" \
  "${cpu:-?} s of CPU (log: $peers/mosquitto.log)"
echo "hub: messages from $heard devices ($(wc -l <"$peers/hub.log") in all, $peers/hub.log)"
stored=$(sqlite3 "$peers/reports.db" 'SELECT count(*) || " rows of " || count(DISTINCT imei) || " devices" FROM reports' 2>/dev/null)
echo "report server: ${stored:-?} in $peers/reports.db; its page again:" \
  "$build/report_server --no-udp --db $peers/reports.db --http 0"
exit $status
