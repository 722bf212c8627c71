#!/usr/bin/env bash
# `make view`: the page of the last run's reports (BUILD/run-peers, a link to the last run's
# folder), served by the report server without a device or any other peer, until Ctrl-C.
set -uo pipefail
build=$(realpath -m "${1:-build}")
run_dir=${RUN_LINK:-$build/run-peers}
if [[ ! -f "$run_dir/reports.db" ]]; then
  echo "view: no run's reports in $run_dir/reports.db yet: make run first" >&2
  exit 1
fi
[[ -x "$build/report_server" ]] || { echo "view: no $build/report_server: make build first" >&2; exit 1; }
# The page's port of that run, and its module root (the page shows the module's boots and lines).
page_port=8090 root=
[[ -f "$run_dir/run.env" ]] && . <(grep -E '^(page_port|root)=' "$run_dir/run.env")
page_port=${PORT:-$page_port}
if ss -Htln "sport = :$page_port" | grep -q .; then
  echo "view: port $page_port is taken (a run still going?): give another with PORT=N, e.g. make view PORT=8091" >&2
  exit 1
fi
args=(--no-udp --db "$run_dir/reports.db" --http "$page_port")
[[ -n "$root" && -d "$root" ]] && args+=(--root "$root")
echo "view: $(readlink -f "$run_dir")/reports.db on http://127.0.0.1:$page_port/ until Ctrl-C" >&2
exec "$build/report_server" "${args[@]}"
