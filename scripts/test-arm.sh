#!/usr/bin/env bash
# `make test-arm`: the tree for the module's 32-bit ARM processor (cmake/arm-linux-gnueabihf.cmake)
# built in BUILD, and its suite run under qemu-user, less the tests tests/arm-excluded.txt lists
# (printed first, with why); one line at the end, as `make test` gives.
set -uo pipefail
build=$1 jobs=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
excluded_file=$source_dir/tests/arm-excluded.txt
started=$(date +%s)

cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j"$jobs" || exit 1

# "PATTERN | reason" (the bar between spaces: a regex may hold its own): PATTERN a ctest name regex
# (-E), or label:NAME for a whole label (-LE).
patterns=() labels=()
echo "== not run under qemu (tests/arm-excluded.txt)"
while IFS= read -r line; do
  [[ -z "${line// /}" || "$line" == \#* ]] && continue
  pattern=${line%% | *}
  reason=${line#* | }
  echo "  $pattern: $reason"
  if [[ "$pattern" == label:* ]]; then
    labels+=("${pattern#label:}")
  else
    patterns+=("$pattern")
  fi
done <"$excluded_file"
args=(-j"$jobs" --output-on-failure --timeout 900)
((${#patterns[@]})) && args+=(-E "$(IFS='|'; echo "${patterns[*]}")")
((${#labels[@]})) && args+=(-LE "^($(IFS='|'; echo "${labels[*]}"))$")

log=$build/Testing/make-test-arm.log
mkdir -p "$build/Testing"
echo "== suite under qemu-arm"
(cd "$build" && ctest "${args[@]}") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
not_run=$(cd "$build" && ctest -N | grep -c '^ *Test *#')
line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
elapsed=$(($(date +%s) - started))
if [[ -n "$line" ]]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  echo "make test-arm: $((total - bad)) passed, $bad failed, $((not_run - total)) not run under qemu" \
    "(${elapsed}s)"
else
  echo "make test-arm: did not finish (ctest status $rc, ${elapsed}s)"
fi
exit $((rc != 0))
