#!/usr/bin/env bash
# Instructions the application itself executes per tracking pass, counted by callgrind: the
# functions of src/ and azx/ only (their own cost, not what they call in the platform, the
# virtual module or the C library), and beside them the pass in all, everything the image's
# process executes for it: the measure of the virtual module's own speed that the machine's load
# does not blur. Two runs of different length on a root that is already
# provisioned: the difference is the cost of the extra passes alone, without start-up and
# bring-up. Reported, not asserted.
set -euo pipefail
build=${1:-build}
src=$(cd "$(dirname "$0")/.." && pwd)
command -v valgrind >/dev/null || { echo "pass_instructions: valgrind not installed" >&2; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No peers: reports fail fast as unmapped, so the count has no network waits in it.
echo "name quiet" >"$work/quiet.scn"

# A root that has run before: the first-run flag set (the certificates are in the modem's store,
# so start-up does not download them and reboot when that fails) and a reporting interval of 10 s.
provisioned_root() {
  local root=$1
  mkdir -p "$root/data/azc/mod" "$root/modem/secure"
  printf '\x01\x00\x0a\x00' >"$root/data/azc/mod/config.txt"
  for f in client_cert.pem ca_cert.pem client_key.pem; do
    printf -- '-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n' >"$root/modem/secure/$f"
  done
  chmod 700 "$root/modem/secure"
}

# count SECONDS: "<application instructions> <passes> <all instructions>" of a run of that much
# device time.
count() {
  local seconds=$1 dir="$work/run$1"
  provisioned_root "$dir/m"
  # The image ends with the switch-off request; a reboot status would end the run early, which
  # the pass count shows.
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$build/tracker" --root "$dir/m" \
    --scenario "$work/quiet.scn" --swoff-at-us "${seconds}000000" >"$dir/usb0.log" \
    2>"$dir/valgrind.log" || true
  local passes app all
  all=$(awk '/^(summary|totals):/ { print $2; exit }' "$dir/cg.out")
  passes=$(grep -c "waiting for" "$dir/usb0.log" || true)
  # One line per function with its own cost: "1,234 (0.5%)  file:name(args) [object]"; a
  # function is the application's when its library defines it (the file is "???" without debug
  # information, so names are what tells).
  app=$(callgrind_annotate --threshold=100 --inclusive=no --auto=no "$dir/cg.out" 2>/dev/null |
    awk -v names="$work/app_functions" '
      BEGIN { while ((getline n < names) > 0) app[n] = 1 }
      $1 ~ /^[0-9,]+$/ {
        line = $0
        sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", line)
        sub(/ \[[^][]*\]$/, "", line)
        fn = substr(line, index(line, ":") + 1)
        if (fn in app) { gsub(",", "", $1); sum += $1 }
      }
      END { printf "%d", sum }')
  echo "$app $passes ${all:-0}"
}

# allocations SECONDS: "<by operator new> <in all> <passes>" of a run of that much device time of
# the counting image (tests/alloc/allocation_log.cpp: the tracker that logs each allocation of its
# process, the third word of a line telling operator new from the C library's malloc family).
allocations() {
  local seconds=$1 dir="$work/alloc$1"
  provisioned_root "$dir/m"
  TRACKER_ALLOCATION_LOG="$dir/allocations.log" "$build/tests/counting_image" --root "$dir/m" \
    --scenario "$work/quiet.scn" --swoff-at-us "${seconds}000000" >"$dir/usb0.log" 2>/dev/null ||
    true
  touch "$dir/allocations.log"
  echo "$(awk '$3 == "new"' "$dir/allocations.log" | wc -l) $(wc -l <"$dir/allocations.log")" \
    "$(grep -c "waiting for" "$dir/usb0.log" || true)"
}

# The functions of src/ and azx/, by their names as callgrind shows them.
nm -C --defined-only "$build/libapp_tracker.a" 2>/dev/null |
  awk '$2 ~ /^[TtWw]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u >"$work/app_functions"

read -r app1 passes1 all1 < <(count 120)
read -r app2 passes2 all2 < <(count 240)
echo "application instructions: $app1 in $passes1 passes over 120 s, $app2 in $passes2 passes over 240 s (start-up and bring-up included)"
if [[ "$passes2" -gt "$passes1" ]]; then
  echo "application instructions per pass: $(((app2 - app1) / (passes2 - passes1)))"
  echo "instructions per pass in all (application, platform, virtual module, C library):" \
    "$(((all2 - all1) / (passes2 - passes1)))"
else
  echo "pass_instructions: no passes counted" >&2
fi
if [[ -x "$build/tests/counting_image" ]]; then
  read -r new1 alloc1 apasses1 < <(allocations 120)
  read -r new2 alloc2 apasses2 < <(allocations 240)
  if [[ "$apasses2" -gt "$apasses1" ]]; then
    passes=$((apasses2 - apasses1))
    # Per pass with two decimals: a few allocations in many passes must not read as none.
    per_pass() { awk -v n="$1" -v p="$passes" 'BEGIN { printf "%.2f", n / p }'; }
    echo "allocations per pass (the image's whole process): $(per_pass $((new2 - new1))) by" \
      "operator new, $(per_pass $((alloc2 - alloc1))) in all with the libraries' malloc" \
      "($alloc1 in $apasses1 passes over 120 s, $alloc2 in $apasses2 over 240 s)"
  else
    echo "pass_instructions: no passes of the counting image counted" >&2
  fi
else
  echo "pass_instructions: no counting image in $build (built with the tests)" >&2
fi
