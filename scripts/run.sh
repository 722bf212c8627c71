#!/usr/bin/env bash
# `make run`: the tracker on a freshly flashed virtual module with its local peers: the report
# server (UDP, with the run's live page), mosquitto (MQTT over mutual TLS), an HTTP server (the
# version file), an HTTPS server (the device's certificates) and an FTP server (images), all on
# 127.0.0.1. Each run's files are in RUNS/<time>/; BUILD/run-peers links to the last one.
#
# Taken from the environment (the Makefile passes its variables):
#   BUILD      the build tree (build)
#   ROOT       the module root, wiped first (BUILD/run-root)
#   SPEED      device time per wall time with the real clock (10; 1: real time)
#   CLOCK      virtual: discrete-event time, as fast as the machine goes; empty or real: SPEED
#   FOR        device time to run for (empty: until Ctrl-C)
#   SCENARIO   a scenario file (empty: scenarios/default.scn, the embedded default)
#   STAY       1: once FOR has passed, the peers and the page stay until Ctrl-C when standard input
#              is a terminal; 0: exit with the device's status
#   LOG        1: the USB0 log on standard output too (it always goes to ROOT/usb0.log)
#   PORT_BASE  the six ports from N on (report server N, page N+1, broker N+2, HTTP N+3, HTTPS
#              N+4, FTP N+5); empty: 4411, 8090, 8883, 8080, 8443, 2121
#   RUNS       where the runs' folders go (BUILD/runs)
#   RUN_LINK   the link to the last run's folder (BUILD/run-peers)
#   PKI        the demo PKI's folder, made once (BUILD/run-pki)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${BUILD:-build}")
root=$(realpath -m "${ROOT:-$build/run-root}")
speed=${SPEED:-10} clock=${CLOCK:-} for=${FOR:-} scenario=${SCENARIO:-} stay=${STAY:-1}
log=${LOG:-0} port_base=${PORT_BASE:-} runs=$(realpath -m "${RUNS:-$build/runs}")
run_link=$(realpath -m -s "${RUN_LINK:-$build/run-peers}") pki=$(realpath -m "${PKI:-$build/run-pki}")
ftp_user=${OTA_FTP_USER:-ota-fetch}
ftp_pass=${OTA_FTP_PASSWORD:-change-me}
# The distribution's interpreter, which has the FTP server package, whatever python3 is first on
# the PATH.
python=/usr/bin/python3

fail() {
  echo "run: $*" >&2
  exit 2
}

# ---- every value checked before anything is made or started ----
case "$clock" in
  virtual) ;;
  "" | real)
    [[ "$speed" =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v s="$speed" 'BEGIN { exit !(s >= 1 && s <= 1000) }' ||
      fail "SPEED=$speed: give device time per wall time, a number from 1 to 1000 (1: real time)"
    clock=real
    ;;
  *) fail "CLOCK=$clock: give virtual (as fast as it goes) or real (at SPEED)" ;;
esac
[[ "$stay" == 0 || "$stay" == 1 ]] || fail "STAY=$stay: give 1 (the peers stay after FOR) or 0"
[[ "$log" == 0 || "$log" == 1 ]] || fail "LOG=$log: give 1 (the USB0 log on standard output too) or 0"
if [[ -n "$port_base" ]]; then
  [[ "$port_base" =~ ^[0-9]+$ ]] && ((port_base >= 1024 && port_base <= 65530)) ||
    fail "PORT_BASE=$port_base: give a port from 1024 to 65530 (the run takes it and the next five)"
  report_port=$port_base page_port=$((port_base + 1)) broker_port=$((port_base + 2))
  http_port=$((port_base + 3)) https_port=$((port_base + 4)) ftp_port=$((port_base + 5))
else
  report_port=4411 page_port=${REPORT_PAGE_PORT:-8090} broker_port=8883 http_port=8080
  https_port=8443 ftp_port=2121
fi
[[ -z "$scenario" || -f "$scenario" ]] || fail "SCENARIO=$scenario: no such file"
scenario_file=${scenario:-$here/../scenarios/default.scn}
vm_args=(--root "$root" --clock "$clock")
[[ "$clock" == real && "$speed" != 1 ]] && vm_args+=(--pace "$speed")
[[ -n "$for" ]] && vm_args+=(--for "$for")
"$build/vmodule" --check "${vm_args[@]}" --scenario "$scenario_file" || exit 2

# The servers the firmware was built to reach, from the build's settings.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
report_ip=$(setting REPORT_SERVER_IP) report_server_port=$(setting REPORT_SERVER_PORT)
broker_host=$(setting BROKER_HOST) cert_host=$(setting CERT_SERVER_HOST)
update_host=$(setting UPDATE_SERVER_HOST)

# ---- the ports: free before, held by the run's own peers after ----
what_port() {
  case $1 in
    "$report_port") echo "the report server (UDP)" ;;
    "$page_port") echo "the report server's page" ;;
    "$broker_port") echo "the MQTT broker" ;;
    "$http_port") echo "the version file's HTTP server" ;;
    "$https_port") echo "the certificates' HTTPS server" ;;
    "$ftp_port") echo "the FTP server" ;;
  esac
}
# The process listening on a port (TCP, or UDP with -u), as "pid=N" and its name, or nothing.
holder() { ss -Hlnp "$2" "sport = :$1" 2>/dev/null | grep -o 'users:((.*))' | head -1; }
busy() {
  echo "run: port $1 ($(what_port "$1")) is taken by another program${2:+ ($2)}." >&2
  echo "run: move the run's ports with PORT_BASE=N (it takes N to N+5), e.g. make run PORT_BASE=20000" >&2
  exit 1
}
for p in "$page_port" "$broker_port" "$http_port" "$https_port" "$ftp_port"; do
  h=$(holder "$p" -t)
  [[ -z "$h" ]] || busy "$p" "$h"
done
h=$(holder "$report_port" -u)
[[ -z "$h" ]] || busy "$report_port" "$h"

# ---- the run's folder ----
stamp=$(date +%Y%m%d-%H%M%S)
run_dir=$runs/$stamp
for n in $(seq 2 99); do
  [[ -e "$run_dir" ]] || break
  run_dir=$runs/$stamp-$n
done
rm -rf "$root"
mkdir -p "$root" "$run_dir" || fail "cannot make $root and $run_dir"
# BUILD/run-peers was the last run's folder itself before runs were kept.
[[ -L "$run_link" || ! -e "$run_link" ]] || rm -rf "$run_link"
ln -sfn "$run_dir" "$run_link"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
# Ctrl-C while the run starts ends it; once the module runs, it switches the module off first.
trap 'exit 130' INT TERM

# A demo PKI: a CA, the broker's certificate (for the server host, localhost and 127.0.0.1, so
# that clients check it from here too), the device's certificate (its common name is the IMEI of
# the embedded scenario, as the broker's access list wants) and its RSA key in the traditional
# form the modem's store takes, and the hub's certificate. Made once (key generation takes
# seconds) and again when a certificate is missing, names another client or host, or has less
# than a day left.
imei=$(sed -n 's/^imei \([0-9]*\).*/\1/p' "$scenario_file" | head -1)
imei=${imei:-356938035643809}
fresh_pki() {
  local c
  for c in ca server device hub; do
    openssl x509 -in "$pki/$c.crt" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  done
  openssl x509 -in "$pki/device.crt" -noout -subject | grep -q "CN *= *$imei$" || return 1
  openssl x509 -in "$pki/server.crt" -noout -ext subjectAltName 2>/dev/null |
    grep -q "DNS:$broker_host, DNS:localhost, IP Address:127.0.0.1" || return 1
}
fresh_pki || (
  rm -rf "$pki" && mkdir -p "$pki" && cd "$pki" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=demo CA" 2>/dev/null
  openssl genrsa -traditional -out server.key 2048 2>/dev/null
  openssl req -new -key server.key -out server.csr -subj "/CN=$broker_host" 2>/dev/null
  printf 'subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1\n' "$broker_host" >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile server.ext 2>/dev/null
  for client in "device $imei" "hub hub"; do
    set -- $client
    openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 30 2>/dev/null
  done
  chmod a+r ./*
) || fail "cannot make the demo PKI in $pki"
chmod a+rx "$run_dir" "$pki"

www=$run_dir/www
mkdir -p "$www/certificates/orvena" "$www/TrackFirmware/norvane/4G/pelmar" "$run_dir/ftp"
cp "$pki/device.crt" "$www/certificates/orvena/client_cert.pem"
cp "$pki/device.key" "$www/certificates/orvena/client_key.pem"
cp "$pki/ca.crt" "$www/certificates/orvena/ca_crt.pem"
"$build/tracker" --version >"$www/TrackFirmware/norvane/4G/pelmar/version.txt"

# The module's world: the scenario with the firmware's servers mapped to this run's ports (the
# first map of a destination holds, and the scenario's own maps of these hosts go).
{
  echo "map $report_ip:$report_server_port 127.0.0.1:$report_port"
  for h in $(printf '%s\n' "$broker_host" "$cert_host" "$update_host" | sort -u); do
    [[ "$h" == "$broker_host" ]] && echo "map $h:8883 127.0.0.1:$broker_port"
    [[ "$h" == "$cert_host" ]] && echo "map $h:443 127.0.0.1:$https_port"
    [[ "$h" == "$update_host" ]] && echo "map $h:80 127.0.0.1:$http_port" && echo "map $h:21 127.0.0.1:$ftp_port"
  done
  grep -v -e "^map $report_ip:" -e "^map $broker_host:" -e "^map $cert_host:" -e "^map $update_host:" "$scenario_file"
} >"$run_dir/run.scn"

# The broker set-up a deployment needs: every client is known by its certificate's common name
# and scripts/broker.acl decides what it may publish and read (only the hub commands devices).
cat >"$run_dir/mosquitto.conf" <<CONF
allow_anonymous false
acl_file $here/broker.acl
listener $broker_port 127.0.0.1
cafile $pki/ca.crt
certfile $pki/server.crt
keyfile $pki/server.key
require_certificate true
use_identity_as_username true
CONF

# Each peer in a session of its own, so that Ctrl-C in the terminal reaches the module (which
# then switches off) and not the peers, which the end of the run stops.
start() {
  local out=$1
  shift
  setsid "$@" >"$out" 2>&1 &
  pids+=($!)
}
report_args=("$report_port" --db "$run_dir/reports.db" --root "$root" --http "$page_port")
[[ -n "${REPORT_TILES:-}" ]] && report_args+=(--tiles "$REPORT_TILES")
start "$run_dir/report_server.log" "$build/report_server" "${report_args[@]}"
report_pid=${pids[-1]}
start "$run_dir/mosquitto.log" mosquitto -c "$run_dir/mosquitto.conf"
broker_pid=${pids[-1]}
start "$run_dir/http.log" "$python" -m http.server --bind 127.0.0.1 "$http_port" --directory "$www"
http_pid=${pids[-1]}
# The certificates over HTTPS, with the certificate the build's provisioning CA (the one the
# firmware checks the server against) made for the server host.
start "$run_dir/https.log" "$python" -u -c '
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[4])), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
' "$www" "$build/provisioning-pki/server.crt" "$build/provisioning-pki/server.key" "$https_port"
https_pid=${pids[-1]}
start "$run_dir/ftp.log" "$python" -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -d "$run_dir/ftp" -u "$ftp_user" -P "$ftp_pass"
ftp_pid=${pids[-1]}

# Until every peer listens (a second or two), each on its port as the run's own process: a peer
# that died (its port taken meanwhile, a bad configuration) is named with its log.
owned() { holder "$1" "$2" | grep -q "pid=$3,"; }
peers=("$page_port -t $report_pid report_server" "$report_port -u $report_pid report_server"
  "$broker_port -t $broker_pid mosquitto" "$http_port -t $http_pid http" "$https_port -t $https_pid https"
  "$ftp_port -t $ftp_pid ftp")
for _ in $(seq 100); do
  up=1
  for peer in "${peers[@]}"; do
    set -- $peer
    owned "$1" "$2" "$3" || { up=0 && break; }
  done
  ((up)) && break
  sleep 0.1
done
for peer in "${peers[@]}"; do
  set -- $peer
  owned "$1" "$2" "$3" && continue
  h=$(holder "$1" "$2")
  [[ -n "$h" ]] && busy "$1" "$h"
  echo "run: the $4 peer did not come up on 127.0.0.1:$1; its log, $run_dir/$4.log, ends:" >&2
  tail -n 5 "$run_dir/$4.log" >&2
  exit 1
done

page=http://127.0.0.1:$page_port/
# What `make update` and `make view` need of this run, in shell quoting.
{
  printf '%s=%q\n' run_pid $$ root "$root" build "$build" imei "$imei" pki "$pki" www "$www" \
    ftp "$run_dir/ftp" page_port "$page_port" broker_port "$broker_port"
} >"$run_dir/run.env"
hub_tls="-h 127.0.0.1 -p $broker_port --cafile $pki/ca.crt --cert $pki/hub.crt --key $pki/hub.key"
cat >&2 <<TEXT
run: module root $root (USB0 log usb0.log, traces trace/), this run's files in $run_dir
run: live page $page (reports in $run_dir/reports.db)
run: the device's MQTT messages: mosquitto_sub $hub_tls -t 'devices/+/debug/#' -v
run: a command to it, as the hub: mosquitto_pub $hub_tls -t 'devices/$imei/messages/devicebound/' -m 'SW VERSION'
run: a command sent before the device subscribed (the status line shows "mqtt subscribed") is lost: it subscribes with QoS 0 and a clean session
run: $([[ $clock == virtual ]] && echo "virtual clock, as fast as it goes" || echo "device time at $speed times wall time")${for:+, for $for of device time}; Ctrl-C ends the run
TEXT
vm_args+=(--scenario "$run_dir/run.scn" --status --page "$page" --usb0 "$([[ $log == 1 ]] && echo both || echo file)")
# Ctrl-C or a TERM now switches the module off (vmodule's own signal), and the run ends with it.
interrupted=0
"$build/vmodule" "${vm_args[@]}" &
vm_pid=$!
trap 'interrupted=1; kill -INT $vm_pid 2>/dev/null' INT TERM
while true; do
  wait "$vm_pid"
  status=$?
  kill -0 "$vm_pid" 2>/dev/null || break
done

if ((!interrupted)) && [[ "$stay" == 1 && -t 0 ]]; then
  echo "run: the device's run has ended (status $status); the peers and the page $page stay up until Ctrl-C" >&2
  while ((!interrupted)); do sleep 1; done
fi
exit $status
