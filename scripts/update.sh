#!/usr/bin/env bash
# `make update VERSION=1.0.7 [IMAGE=file]`: an update of the device of the running `make run`, in
# one command. Builds the tracker at that version in BUILD/update-VERSION (with the signing key
# and provisioning CA of BUILD, so that the new image takes the next update and its certificates
# too), signs it with the tree's development signing key, puts the image and its manifest on the
# run's FTP server and the version into the version file on its HTTP server, and sends the
# device "SW UPDATE" over the broker as the hub. The run's status line then shows the download,
# the swap, the trial and its end.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-build}") version=${2:-} image=${3:-}
fail() {
  echo "update: $*" >&2
  exit 1
}

[[ "$version" =~ ^[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}$ ]] ||
  fail "VERSION=$version: give the new version as three numbers, e.g. make update VERSION=1.0.7"
env_file=${RUN_LINK:-$build/run-peers}/run.env
[[ -f "$env_file" ]] || fail "no run going (no $env_file): start one with make run, in another terminal"
run_pid= root= imei= pki= www= ftp= broker_port=
. <(grep -E '^(run_pid|root|imei|pki|www|ftp|broker_port)=' "$env_file")
kill -0 "$run_pid" 2>/dev/null || fail "the last run (pid $run_pid) has ended: start one with make run"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
key=$build/ota-signing/private.pem
[[ -r "$key" && -r "$build/ota-signing/public.pem" ]] ||
  fail "no development signing key $key: configure the tree again (make build)"
# The firmware of the tree trusts that key only when it was built without a key of its own.
grep -q -F "$(sed -n 2p "$build/ota-signing/public.pem")" "$build/generated/settings_values.h" ||
  fail "$build is built with its own OTA_SIGNING_PUBLIC_KEY: sign with its private key by hand (docs/formats.md)"

if [[ -z "$image" ]]; then
  tree=$build/update-$version
  echo "update: building $version in $tree" >&2
  # The firmware's settings of BUILD (cmake/settings.cmake), in a cache script readable by its
  # owner only (it holds the FTP password), with BUILD's keys and CA.
  mkdir -p "$tree" && settings=$tree/settings-of-build.cmake && (umask 077 && : >"$settings") ||
    fail "cannot make $tree"
  for name in CMAKE_BUILD_TYPE $(sed -n 's/^set(\([A-Z_]*\) .*CACHE.*/\1/p; s/^option(\([A-Z_]*\) .*/\1/p' \
    "$here/../cmake/settings.cmake" | grep -v -x -e OTA_SIGNING_PUBLIC_KEY -e CERT_SERVER_CA); do
    line=$(grep -m1 "^$name:" "$build/CMakeCache.txt") || continue
    printf 'set(%s [==[%s]==] CACHE STRING "")\n' "$name" "${line#*=}" >>"$settings"
  done
  printf 'set(OTA_SIGNING_PUBLIC_KEY [==[%s]==] CACHE STRING "")\n' "$(cat "$build/ota-signing/public.pem")" >>"$settings"
  ca=$(cache CERT_SERVER_CA)
  [[ -n "$ca" ]] || ca=$(cat "$build/provisioning-pki/ca.crt")
  printf 'set(CERT_SERVER_CA [==[%s]==] CACHE STRING "")\n' "$ca" >>"$settings"
  cmake -C "$settings" -S "$here/.." -B "$tree" -DTRACKER_VERSION="$version" -DTRACKER_TESTS=OFF \
    -DTRACKER_BENCH=OFF >"$tree.log" 2>&1 &&
    cmake --build "$tree" -j"$(nproc)" --target tracker >>"$tree.log" 2>&1 ||
    fail "the build of $version failed; see $tree.log"
  image=$tree/tracker
fi
[[ -f "$image" ]] || fail "IMAGE=$image: no such file"
said=$("$image" --version 2>/dev/null)
[[ "$said" == "$version" ]] || fail "$image says it is version '${said:-?}', not $version"

# The image and its manifest where the firmware's default download parameters look
# (ota_config.txt may name others), each written whole before it is renamed into place, so that
# a download never meets half a file; the version file last, since it offers the update.
remote=$ftp/norvane/4G/pelmar/r2uvor_e2.bin
mkdir -p "$(dirname "$remote")"
cp "$image" "$remote.new" && "$build/ota_sign" sign "$key" "$remote.new" "$version" "$remote.sig.new" ||
  fail "cannot publish or sign $image"
mv "$remote.new" "$remote" && mv "$remote.sig.new" "$remote.sig"
version_file=$www/TrackFirmware/norvane/4G/pelmar/version.txt
printf '%s\n' "$version" >"$version_file.new" && mv "$version_file.new" "$version_file"
echo "update: $version published: $remote, $remote.sig, $version_file" >&2

# The device takes commands only while it is subscribed; its log tells whether it is.
log=$root/usb0.log
state=$(grep -a -E '^(Subscription successfull|connection accepted|.*session down|MQTT Connection Failed)' "$log" 2>/dev/null | tail -1)
if [[ "$state" != Subscription* ]]; then
  echo "update: the device has no broker session yet; it checks for updates at its next boot, or run this again once the status line shows \"mqtt subscribed\"" >&2
fi
mosquitto_pub -h 127.0.0.1 -p "$broker_port" --cafile "$pki/ca.crt" --cert "$pki/hub.crt" \
  --key "$pki/hub.key" -t "devices/$imei/messages/devicebound/" -m 'SW UPDATE' ||
  fail "cannot send SW UPDATE to the broker on 127.0.0.1:$broker_port"
echo "update: sent SW UPDATE to $imei; the run's status line shows the download, the swap, the trial and its end" >&2
