#!/usr/bin/env bash
# `make run`: the tracker on a freshly flashed virtual module with the local peers, until the
# requested device time has passed or it is interrupted.
set -uo pipefail
build=$1 root=$2 clock=$3 for=$4 scenario=$5

rm -rf "$root"
mkdir -p "$root"
args=(--root "$root" --clock "$clock")
[[ -n "$for" ]] && args+=(--for "$for")
[[ -n "$scenario" ]] && args+=(--scenario "$scenario")

peers=()
cleanup() {
  for p in "${peers[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# The local peers the embedded default scenario maps to.
"$build/report_server" 4411 &
peers+=($!)

echo "run: module root $root (traces in $root/trace), clock $clock${for:+, for $for of device time}" >&2
"$build/vmodule" "${args[@]}"
