#!/usr/bin/env bash
# `make test`: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then in the
# normal build, each to its end whatever the other gave, and one line at the end for both.
set -uo pipefail
build=$1 san_build=$2 jobs=$3
summary=()
failed=0
suite() {
  local name=$1 dir=$2 log
  log=$dir/Testing/make-test.log
  mkdir -p "$dir/Testing"
  echo "== $name"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  # "100% tests passed, 0 tests failed out of 945"
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -n "$line" ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    summary+=("$name: $((total - bad)) passed, $bad failed")
  else
    summary+=("$name: did not finish (ctest status $rc)")
  fi
  ((rc == 0)) || failed=1
}
suite "sanitizer suite" "$san_build"
suite "suite" "$build"
echo "make test: $(IFS=';'; echo "${summary[*]}" | sed 's/;/; /g')"
exit $failed
