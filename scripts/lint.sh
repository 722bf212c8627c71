#!/usr/bin/env bash
# The static checks of `make lint`: clang-tidy over every non-test source (.clang-tidy), cppcheck
# over the application, clang-format over every source; one line per tool at the end, and a
# failing exit status when any of them found something.
# Usage: scripts/lint.sh BUILD_DIR [JOBS]; BUILD_DIR holds the compile_commands.json of a tree
# configured with the benchmarks on (the Makefile's `lint` target configures it).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:?usage: scripts/lint.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
db=$build/compile_commands.json
if [[ ! -f $db ]]; then
  echo "lint: $db is missing: configure $build first" >&2
  exit 2
fi
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

# The non-test translation units of the database, each once (it lists an application source once
# per image); generated sources and the tests' own are left out.
mapfile -t tidy_files < <(grep -o '"file": *"[^"]*"' "$db" | sed 's/.*"\([^"]*\)"$/\1/' |
  grep -E "^$root/(src|azx|platform/src|vmodem|clock|boot|host|tools|bench)/" | sort -u)
echo "lint: clang-tidy over ${#tidy_files[@]} files, $jobs at a time" >&2
# One log per file, so that parallel runs do not interleave their findings.
printf '%s\n' "${tidy_files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'f="$1"; out="$2/tidy.$(echo "$f" | tr / _)"; clang-tidy-14 -p "$3" --quiet "$f" >"$out" 2>&1 || echo "$f" >>"$2/tidy.failed"' \
  _ {} "$log" "$build"
tidy_failed=0
if [[ -f $log/tidy.failed ]]; then
  tidy_failed=$(sort -u "$log/tidy.failed" | wc -l)
  for f in $(sort -u "$log/tidy.failed"); do
    # clang-tidy's count of suppressed warnings is noise next to the findings.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' \
      "$log/tidy.$(echo "$f" | tr / _)"
  done
fi
tidy_findings=$(cat "$log"/tidy.* 2>/dev/null | grep -c -E ': (warning|error): ' || true)

# cppcheck over the application as the image is built: its include paths, its build identity and
# the generated settings header of the tree.
echo "lint: cppcheck over src/ azx/ hdr/" >&2
cppcheck --quiet --std=c++20 --language=c++ --enable=warning,performance,portability \
  --error-exitcode=1 --inline-suppr -j "$jobs" \
  -I hdr -I azx/hdr -I platform/include -I "$build/generated" \
  -DAPP_VERSION='"0.0.0"' -DAPP_BUILD_DATE='"Jan 1 2000"' -DAPP_BUILD_TIME='"00:00:00"' \
  src azx hdr 2>"$log/cppcheck"
cppcheck_rc=$?
cat "$log/cppcheck"
cppcheck_findings=$(grep -c -E ': (error|warning|performance|portability|style): ' "$log/cppcheck" || true)

# clang-format over every source of the repository: the build trees and the fuzzers' corpora are
# not sources.
mapfile -t format_files < <(find . \( -path './build*' -o -path ./.git -o -path '*corpus*' \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -print | sed 's|^\./||' | sort)
echo "lint: clang-format over ${#format_files[@]} files" >&2
format_failed=0
for f in "${format_files[@]}"; do
  if ! clang-format-14 --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "lint: not formatted: $f" >&2
    format_failed=$((format_failed + 1))
  fi
done

status=0
if [[ $tidy_failed -eq 0 ]]; then
  echo "lint: clang-tidy: clean (${#tidy_files[@]} files)"
else
  echo "lint: clang-tidy: $tidy_findings findings in $tidy_failed of ${#tidy_files[@]} files"
  status=1
fi
if [[ $cppcheck_rc -eq 0 ]]; then
  echo "lint: cppcheck: clean (src/ azx/ hdr/)"
else
  echo "lint: cppcheck: $cppcheck_findings findings (src/ azx/ hdr/)"
  status=1
fi
if [[ $format_failed -eq 0 ]]; then
  echo "lint: clang-format: clean (${#format_files[@]} files)"
else
  echo "lint: clang-format: $format_failed of ${#format_files[@]} files not formatted" \
    "(clang-format -i FILE)"
  status=1
fi
exit $status
