#!/usr/bin/env bash
# One task of a Slurm job array converts one shard of a Kelvaro plan:
#
#   kelvaro-convert --plan --format mp3-vbr --output /shared/out /shared/music > /shared/plan.jsonl
#   sbatch --array=0-15 --cpus-per-task=2 kelvaro-array.sh /shared/plan.jsonl 16
#
# The second argument is the number of shards N, the array's size; it is
# given rather than read from Slurm so that one task submitted again alone
# (sbatch --array=3 kelvaro-array.sh /shared/plan.jsonl 16) still converts
# its own shard. Task I of N converts the plan's items whose number modulo N is I, with one
# file at a time and the task's processors as its codecs' threads. Results
# that exist are complete and skipped, so a failed, cancelled or preempted
# task is simply submitted again. Arguments after N go
# to kelvaro-convert (for example --log-level error).
#SBATCH --job-name=kelvaro
#SBATCH --cpus-per-task=2
#SBATCH --requeue
set -euo pipefail

usage="usage: sbatch --array=0-(N-1) kelvaro-array.sh PLAN N [kelvaro-convert options]"
plan="${1:?$usage}"
count="${2:?$usage}"
shift 2
: "${SLURM_ARRAY_TASK_ID:?run this script as a job array: sbatch --array=0-(N-1)}"
threads="${SLURM_CPUS_PER_TASK:-1}"
kelvaro="${KELVARO_CONVERT:-kelvaro-convert}"

# Slurm sends SIGTERM before it ends a cancelled or preempted task: the run
# stops, keeps nothing half-written under a result's name, and exits 1.
exec "$kelvaro" --run-plan "$plan" --shard "$SLURM_ARRAY_TASK_ID/$count" \
  --jobs 1 --threads "$threads" --json-summary "$@"
