#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; does nothing when all are
# there. Called by `make run` and `make test`; `make test-arm` and `make size` call it with `arm`.
set -euo pipefail

packages=(
  cmake make g++ binutils pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libcurl4-openssl-dev libmbedtls-dev
  mosquitto mosquitto-clients python3 python3-pyftpdlib
  clang lld libclang-rt-14-dev valgrind
  clang-tidy clang-format cppcheck
  libsqlite3-dev sqlite3 libpq-dev postgresql libcpp-httplib-dev libjs-leaflet libcli11-dev nlohmann-json3-dev
  chromium gpsbabel python3-gpxpy
  nftables iproute2
  slurm-wlm munge python3-yaml
)
# `scripts/bootstrap.sh arm` (make test-arm, make size): also the cross compiler, qemu-user and the
# armhf builds of the libraries the ARM tree links, from Debian's multiarch archive.
arm_packages=(
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  libssl-dev:armhf libcurl4-openssl-dev:armhf libmbedtls-dev:armhf libsqlite3-dev:armhf
  libcpp-httplib-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
)
[[ "${1:-}" == arm ]] && packages+=("${arm_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  # One status line per architecture once armhf builds are installed beside the native ones.
  status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true)
  grep -qx "install ok installed" <<<"$status" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
if [[ "${1:-}" == arm ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
