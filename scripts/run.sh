#!/usr/bin/env bash
# `make run`: the tracker on a freshly flashed virtual module with its local peers, until the
# requested device time has passed or it is interrupted. The peers listen where the embedded
# default scenario maps the firmware's servers: the report server on udp 127.0.0.1:4411 (with the
# run's live page on http://127.0.0.1:8090/), the broker (mutual TLS) on 8883, the HTTP server
# (version file) on 8080, the HTTPS server (certificates) on 8443 and the FTP server (images) on
# 2121. Their files and logs are under BUILD/run-peers, the demo PKI under BUILD/run-pki.
set -uo pipefail
build=$1 root=$2 clock=$3 for=$4 scenario=$5
peers_dir=$build/run-peers
ftp_user=${OTA_FTP_USER:-ota-fetch}
ftp_pass=${OTA_FTP_PASSWORD:-change-me}
# The distribution's interpreter, which has the FTP server package, whatever python3 is first on
# the PATH.
python=/usr/bin/python3

rm -rf "$root" "$peers_dir"
mkdir -p "$root" "$peers_dir"
args=(--root "$root" --clock "$clock")
[[ -n "$for" ]] && args+=(--for "$for")
[[ -n "$scenario" ]] && args+=(--scenario "$scenario")

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# A demo PKI: a CA, the broker's certificate for the server host, the device's certificate (its
# common name is the IMEI of the embedded scenario, as the broker's access list wants) and its
# RSA key in the traditional form the modem's store takes, and the hub's certificate. Made once
# (key generation takes seconds) and again when a certificate is missing, names another client
# or has less than a day left.
pki=$build/run-pki
imei=356938035643809
fresh_pki() {
  local c
  for c in ca server device hub; do
    openssl x509 -in "$pki/$c.crt" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  done
  openssl x509 -in "$pki/device.crt" -noout -subject | grep -q "CN *= *$imei$" || return 1
}
fresh_pki || (
  rm -rf "$pki" && mkdir -p "$pki" && cd "$pki" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=demo CA" 2>/dev/null
  openssl genrsa -traditional -out server.key 2048 2>/dev/null
  openssl req -new -key server.key -out server.csr -subj "/CN=server.example.net" 2>/dev/null
  printf 'subjectAltName=DNS:server.example.net\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile server.ext 2>/dev/null
  for client in "device $imei" "hub hub"; do
    set -- $client
    openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 30 2>/dev/null
  done
  chmod a+r ./*
) || { echo "run: cannot make the demo PKI" >&2; exit 1; }
chmod a+rx "$peers_dir" "$pki"

www=$peers_dir/www
mkdir -p "$www/certificates/orvena" "$www/TrackFirmware/norvane/4G/pelmar" "$peers_dir/ftp"
cp "$pki/device.crt" "$www/certificates/orvena/client_cert.pem"
cp "$pki/device.key" "$www/certificates/orvena/client_key.pem"
cp "$pki/ca.crt" "$www/certificates/orvena/ca_crt.pem"
"$build/tracker" --version >"$www/TrackFirmware/norvane/4G/pelmar/version.txt"

# The broker set-up a deployment needs: every client is known by its certificate's common name
# and scripts/broker.acl decides what it may publish and read (only the hub commands devices).
cat >"$peers_dir/mosquitto.conf" <<CONF
allow_anonymous false
acl_file $(cd "$(dirname "$0")" && pwd)/broker.acl
listener 8883 127.0.0.1
cafile $pki/ca.crt
certfile $pki/server.crt
keyfile $pki/server.key
require_certificate true
use_identity_as_username true
CONF

# The report server keeps every report in reports.db and serves the run's live page; it binds
# 127.0.0.1 only. REPORT_PAGE_PORT moves the page, REPORT_TILES gives it a map tile URL.
page_port=${REPORT_PAGE_PORT:-8090}
report_args=(4411 --db "$peers_dir/reports.db" --root "$root" --http "$page_port")
[[ -n "${REPORT_TILES:-}" ]] && report_args+=(--tiles "$REPORT_TILES")
"$build/report_server" "${report_args[@]}" &
pids+=($!)
mosquitto -c "$peers_dir/mosquitto.conf" >"$peers_dir/mosquitto.log" 2>&1 &
pids+=($!)
"$python" -m http.server --bind 127.0.0.1 8080 --directory "$www" >"$peers_dir/http.log" 2>&1 &
pids+=($!)
# The certificates over HTTPS, with the certificate the build's provisioning CA (the one the
# firmware checks the server against) made for the server host.
"$python" -u -c '
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
' "$www" "$build/provisioning-pki/server.crt" "$build/provisioning-pki/server.key" >"$peers_dir/https.log" 2>&1 &
pids+=($!)
"$python" -m pyftpdlib -i 127.0.0.1 -p 2121 -d "$peers_dir/ftp" -u "$ftp_user" -P "$ftp_pass" >"$peers_dir/ftp.log" 2>&1 &
pids+=($!)
# Until the peers listen (a second or two at most); a peer that did not come up is named.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 50); do
  listening 8883 && listening 8080 && listening 8443 && listening 2121 && listening "$page_port" && break
  sleep 0.1
done
for peer in "8883 mosquitto" "8080 http" "8443 https" "2121 ftp"; do
  set -- $peer
  listening "$1" || echo "run: the $2 peer is not listening on 127.0.0.1:$1 (see $peers_dir/$2.log)" >&2
done
listening "$page_port" || echo "run: the report server's page is not up on 127.0.0.1:$page_port (see its lines above)" >&2

echo "run: module root $root (traces in $root/trace), peers in $peers_dir, clock $clock${for:+, for $for of device time}" >&2
echo "run: live page of the run: http://127.0.0.1:$page_port/ (reports stored in $peers_dir/reports.db; export a track with $build/report_server --export IMEI FILE.gpx --db $peers_dir/reports.db)" >&2
hub_tls="-h 127.0.0.1 -p 8883 --cafile $pki/ca.crt --cert $pki/hub.crt --key $pki/hub.key --insecure"
echo "run: watch the device's MQTT messages with: mosquitto_sub $hub_tls -t 'devices/+/debug/#' -v" >&2
echo "run: send it a command as the hub with: mosquitto_pub $hub_tls -t 'devices/$imei/messages/devicebound/' -m 'SW VERSION'" >&2
"$build/vmodule" "${args[@]}"
