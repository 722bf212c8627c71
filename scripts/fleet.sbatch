#!/usr/bin/env bash
# A fleet split in shards as a Slurm job array: task I of N runs `fleet --shard I/N`, its modules
# on FLEET_ROOT/shard-I, all shards against the same peers given by address (started before the
# job: the broker, the report server, `fleet --certificates-only`). Once the array is done,
# `fleet --merge FLEET_ROOT/shard-*/fleet-summary.json` adds the shards up.
#
#   FLEET_BUILD=build FLEET_ROOT=/scratch/fleet FLEET_MODULES=250 \
#   FLEET_REPORT_SERVER=127.0.0.1:4411 FLEET_REPORT_API=http://127.0.0.1:8090 \
#   FLEET_CERTIFICATES=127.0.0.1:30000 FLEET_MAPS="server.example.net:8883=127.0.0.1:8883" \
#   sbatch --export=ALL scripts/fleet.sbatch
#
# FLEET_MODULES: modules per shard (required); FLEET_FOR (default 5m), FLEET_RAMP (default 60s),
# FLEET_CLOCK (real or virtual, default real), FLEET_SCENARIO (a file), FLEET_MAPS (DEST=ADDR
# pairs, space-separated), FLEET_CERTIFICATES (the shared certificate server's HOST:PORT base) or
# FLEET_PKI (a CA folder: a certificate server per shard). The peers are on the node's loopback:
# the virtual modem maps the modules' destinations there only.
#SBATCH --job-name=fleet
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --output=fleet-%A_%a.out
set -uo pipefail
: "${FLEET_BUILD:?FLEET_BUILD: the build folder with fleet and vmodule}"
: "${FLEET_ROOT:?FLEET_ROOT: where the roots of the shards go}"
: "${FLEET_MODULES:?FLEET_MODULES: modules per shard}"
: "${FLEET_REPORT_SERVER:?FLEET_REPORT_SERVER: HOST:PORT of the report server}"
: "${FLEET_REPORT_API:?FLEET_REPORT_API: the report server page URL}"
: "${SLURM_ARRAY_TASK_ID:?run as a job array: sbatch scripts/fleet.sbatch}"
index=$SLURM_ARRAY_TASK_ID
# The count of tasks, also where the array was given as a range with a step or a limit.
count=${SLURM_ARRAY_TASK_COUNT:-$((SLURM_ARRAY_TASK_MAX + 1))}

args=(--shard "$index/$count" --modules "$FLEET_MODULES" --root "$FLEET_ROOT/shard-$index"
  --for "${FLEET_FOR:-5m}" --ramp "${FLEET_RAMP:-60s}" --clock "${FLEET_CLOCK:-real}"
  --report-server "$FLEET_REPORT_SERVER" --report-api "$FLEET_REPORT_API")
[[ -n "${FLEET_SCENARIO:-}" ]] && args+=(--scenario "$FLEET_SCENARIO")
[[ -n "${FLEET_CERTIFICATES:-}" ]] && args+=(--certificate-server "$FLEET_CERTIFICATES")
[[ -n "${FLEET_PKI:-}" ]] && args+=(--pki "$FLEET_PKI")
for pair in ${FLEET_MAPS:-}; do
  args+=(--map "${pair%%=*}" "${pair#*=}")
done
# Each shard's modules hold files and sockets of their own.
ulimit -n "$(ulimit -Hn)"
exec "$FLEET_BUILD/fleet" "${args[@]}"
