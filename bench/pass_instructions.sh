#!/usr/bin/env bash
# Instructions the application itself executes per tracking pass, counted by callgrind: the
# functions of src/ and azx/ only (their own cost, not what they call in the platform, the
# virtual module or the C library). Reported, not asserted.
set -euo pipefail
build=${1:-build}
src=$(cd "$(dirname "$0")/.." && pwd)
command -v valgrind >/dev/null || { echo "pass_instructions: valgrind not installed" >&2; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No peers: reports fail fast as unmapped, so the count has no network waits in it.
echo "name quiet" >"$work/quiet.scn"
valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$build/tracker" --root "$work/m" \
  --scenario "$work/quiet.scn" --swoff-at-us 240000000 >"$work/usb0.log" 2>"$work/valgrind.log"
passes=$(grep -c "waiting for" "$work/usb0.log" || true)
app=$(callgrind_annotate --threshold=100 --inclusive=no "$work/cg.out" 2>/dev/null |
  awk -v s="$src/src/" -v a="$src/azx/" 'index($0, s) || index($0, a) { gsub(",", "", $1); sum += $1 } END { printf "%d", sum }')
echo "application instructions: $app over $passes passes (bring-up included)"
if [[ "$passes" -gt 0 ]]; then
  echo "application instructions per pass: $((app / passes))"
fi
