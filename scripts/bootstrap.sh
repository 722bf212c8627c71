#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; does nothing when all are
# there. Called by `make run` and `make test`.
set -euo pipefail

packages=(
  cmake make g++ binutils pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libcurl4-openssl-dev libmbedtls-dev
  mosquitto mosquitto-clients python3 python3-pyftpdlib
  clang lld libclang-rt-14-dev valgrind
  libsqlite3-dev sqlite3 libcpp-httplib-dev libjs-leaflet libcli11-dev nlohmann-json3-dev
  chromium gpsbabel python3-gpxpy
  nftables iproute2
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
