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

# The system's limits against what MODULES need (tools/fleet.cpp checks the same, for a run
# without this script): each hosted module is about 6 tasks (its runner thread, its boot's
# threads, its share of the image server), each of which takes a process id; the fleet's process
# holds 3 files (4 while it downloads its certificate) and 3 memory maps per module, the broker a
# connection each. A setting that is short stops the run with the command that raises it;
# FLEET_RAISE_LIMITS=1 raises it here. An open-file limit that the script cannot raise (a
# container without the right to) runs the fleet as shards, each a process of its own within
# the limit, with one certificate server for all of them.
need_tasks=$((modules * 6 + 2048 + $(cut -d/ -f2 /proc/loadavg | cut -d' ' -f1)))
need_files=$((modules * 4 + 1024))
need_maps=$((modules * 3 + 4096))
short=0
limit() { # NAME HAVE NEED COMMAND RAISE
  local name=$1 have=$2 need=$3 command=$4 raise=$5
  ((have >= need)) && return 0
  if [[ "${FLEET_RAISE_LIMITS:-0}" == 1 ]]; then
    if eval "$raise" 2>/dev/null; then
      echo "fleet: raised $name from $have to fit $modules modules ($need needed): $command" >&2
      return 0
    fi
    echo "fleet: cannot raise $name (is this root?): $command" >&2
  else
    echo "fleet: $name is $have, $modules modules need $need: $command" \
      "(or FLEET_RAISE_LIMITS=1 to let this script do it)" >&2
  fi
  short=1
}
pid_max=$(cat /proc/sys/kernel/pid_max) threads_max=$(cat /proc/sys/kernel/threads-max)
max_map_count=$(cat /proc/sys/vm/max_map_count) hard_files=$(ulimit -Hn)
[[ "$hard_files" == unlimited ]] && hard_files=$need_files
pid_to=$((need_tasks > 4194304 ? need_tasks : 4194304))
limit kernel.pid_max "$pid_max" "$need_tasks" "sysctl -w kernel.pid_max=$pid_to" \
  "sysctl -qw kernel.pid_max=$pid_to"
limit kernel.threads-max "$threads_max" "$need_tasks" "sysctl -w kernel.threads-max=$need_tasks" \
  "sysctl -qw kernel.threads-max=$need_tasks"
maps_to=$((need_maps > 262144 ? need_maps : 262144))
limit vm.max_map_count "$max_map_count" "$need_maps" "sysctl -w vm.max_map_count=$maps_to" \
  "sysctl -qw vm.max_map_count=$maps_to"
((short)) && exit 1
shards=1
if ((hard_files < need_files)) && [[ "${FLEET_RAISE_LIMITS:-0}" == 1 ]] &&
  ulimit -Hn "$need_files" 2>/dev/null; then
  echo "fleet: raised the open-file limit (ulimit -Hn) from $hard_files to $need_files" >&2
  hard_files=$need_files
fi
if ((hard_files < need_files)); then
  # A shard's process holds 3 files per module (the certificate server holds the ports); the
  # certificate server and the broker one per module of the whole fleet.
  if ((hard_files < modules + 1024)); then
    echo "fleet: the open-file limit (ulimit -Hn) is $hard_files, $modules modules need" \
      "$need_files in one process and at least $((modules + 1024)) in shards:" \
      "ulimit -Hn $need_files (as root, in the shell that runs make fleet)" >&2
    exit 1
  fi
  shards=$(((modules * 3 + hard_files - 1024 - 1) / (hard_files - 1024)))
  while ((modules % shards != 0)); do shards=$((shards + 1)); done
  echo "fleet: the open-file limit (ulimit -Hn) is $hard_files, one process of $modules modules" \
    "needs $need_files: running $shards shards of $((modules / shards)) modules" \
    "(with ulimit -Hn $need_files, which needs the right to raise it, one process runs them)" >&2
fi

# The fleet, its modules and the broker get the most open files the system allows.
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
world=${scenario:-$here/../scenarios/default.scn}
args=(--scenario "$world" --clock "$clock"
  --report-server "127.0.0.1:$report_port" --report-api "http://127.0.0.1:$page_port"
  --map server.example.net:8883 "127.0.0.1:$broker_port" --map server.example.net:80 "127.0.0.1:$http_port")
[[ -n "$for" ]] && args+=(--for "$for")
if ((shards == 1)); then
  [[ -n "$ramp" ]] && args+=(--ramp "$ramp")
  "$build/fleet" --modules "$modules" --root "$root/modules" --pki "$pki" "${args[@]}"
  status=$?
else
  # One certificate server for the whole fleet, then the shards at once, each starting its
  # modules over the whole ramp: together they start at the rate one fleet would.
  "$build/fleet" --certificates-only --pki "$pki" --modules "$modules" --scenario "$world" \
    >"$peers/certificates.out" 2>"$peers/certificates.log" &
  pids+=($!)
  certificates=
  while kill -0 "${pids[-1]}" 2>/dev/null; do
    certificates=$(sed -n 's/^certificate-server //p' "$peers/certificates.out")
    [[ -n "$certificates" ]] && break
    sleep 0.5
  done
  if [[ -z "$certificates" ]]; then
    echo "fleet: the certificate server did not start (see $peers/certificates.log)" >&2
    exit 1
  fi
  cat "$peers/certificates.log" >&2
  [[ -n "$ramp" ]] && args+=(--ramp "$ramp")
  mkdir -p "$root/modules"
  shard_pids=()
  for ((i = 0; i < shards; i++)); do
    "$build/fleet" --shard "$i/$shards" --modules "$((modules / shards))" \
      --root "$root/modules/shard-$i" --certificate-server "$certificates" "${args[@]}" \
      >"$root/modules/shard-$i.out" 2>"$root/modules/shard-$i.err" &
    shard_pids+=($!)
    pids+=($!)
  done
  status=0
  for p in "${shard_pids[@]}"; do wait "$p" || status=1; done
  for ((i = 0; i < shards; i++)); do
    echo "shard $i:"
    cat "$root/modules/shard-$i.out"
  done
  "$build/fleet" --merge "$root"/modules/shard-*/fleet-summary.json --out "$root/modules/fleet-summary.json" ||
    status=1
fi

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
