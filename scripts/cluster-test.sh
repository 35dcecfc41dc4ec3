#!/usr/bin/env bash
# Runs a plan on a real Slurm cluster of one node on this machine: starts
# munge, the controller and the node daemon on localhost (in a folder of
# their own, on ports of their own), makes 60 sources and their plan,
# submits the job-array script of contrib/slurm as a 4-task array, cancels
# one task midway and submits it again, then checks that every result exists
# exactly once, decodes to its source's length, and that no temporary file
# is left. Stops everything it started, whatever happens.
#   bash scripts/cluster-test.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$(cd "${1:-build}" 2>/dev/null && pwd || echo "$root/${1:-build}")"

bash scripts/install-packages.sh slurm-wlm munge
if [ ! -x "$build/bin/kelvaro-convert" ] || [ ! -x "$build/bin/media_tool" ]; then
  bash scripts/setup.sh "$build" >/dev/null
fi
convert="$build/bin/kelvaro-convert"
media_tool="$build/bin/media_tool"

work="$(mktemp -d /tmp/kelvaro-cluster.XXXXXX)"
node="$(hostname -s)"
export SLURM_CONF="$work/slurm.conf"
job=""

stop_cluster() {
  [ -n "$job" ] && scancel "$job" 2>/dev/null || true
  for pidfile in "$work/slurmd.pid" "$work/slurmctld.pid" "$work/munge/munged.pid"; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  sleep 1
  rm -rf "$work"
}
trap stop_cluster EXIT

fail() {
  echo "cluster test: FAILED: $*" >&2
  for log in "$work"/log/*; do echo "--- $log" >&2; tail -n 20 "$log" >&2 || true; done
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

mkdir -p "$work/state" "$work/spool" "$work/log" "$work/munge" "$work/media" "$work/out"
chmod 700 "$work/munge"
# munge wants a key only its user can read; a fresh one for this cluster.
head -c 1024 /dev/urandom > "$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
cat > "$SLURM_CONF" <<CONF
ClusterName=kelvarotest
SlurmctldHost=$node(127.0.0.1)
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
SlurmctldPort=26817
SlurmdPort=26818
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
KillWait=10
MinJobAge=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

munged --force --key-file="$work/munge/munge.key" --socket="$work/munge/munge.socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" --seed-file="$work/munge/seed"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
wait_for 60 sh -c 'sinfo -h -o %t | grep -q idle' || fail "the node did not come up"
echo "cluster test: Slurm is up on $node"

# 60 sources of 8 to 17 seconds, so that a shard takes long enough to be
# cancelled in the middle.
for i in $(seq -w 1 60); do
  "$media_tool" tone "$work/media/track $i.ogg" "$((8 + 10#$i % 10))"
done
"$convert" --plan --format mp3 --output "$work/out" "$work"/media/*.ogg > "$work/plan.jsonl"
[ "$(wc -l < "$work/plan.jsonl")" -eq 60 ] || fail "the plan has $(wc -l < "$work/plan.jsonl") lines, not 60"

submit() {
  sbatch --parsable --array="$1" --cpus-per-task=1 --output="$work/log/task-%A_%a.out" \
    --export=ALL,KELVARO_CONVERT="$convert" "$root/contrib/slurm/kelvaro-array.sh" "$work/plan.jsonl" 4
}
job="$(submit 0-3)"
echo "cluster test: submitted array $job"

# Output of the plan's item N.
output_of() { sed -n "$(($1 + 1))p" "$work/plan.jsonl" | sed 's/.*"output":"\([^"]*\)".*/\1/'; }
# Task 1 converts items 1, 5, 9, ...: cancel it once its first result is there.
wait_for 120 test -e "$(output_of 1)" || fail "task 1 wrote nothing"
scancel "${job}_1"
echo "cluster test: cancelled task ${job}_1 after its first result"
wait_for 300 sh -c "[ -z \"\$(squeue -h -j $job)\" ]" || fail "the array did not finish"

missing=0
for item in $(seq 1 4 59); do [ -e "$(output_of "$item")" ] || missing=$((missing + 1)); done
echo "cluster test: the cancelled task left $missing of its 15 results to do"
((missing > 0)) || fail "task 1 finished before it was cancelled: nothing to resubmit"

job="$(submit 1)"
echo "cluster test: resubmitted as $job"
wait_for 300 sh -c "[ -z \"\$(squeue -h -j $job)\" ]" || fail "the resubmitted task did not finish"
grep -q '"status":"up to date"' "$work"/log/task-"${job}"_1.out || fail "the resubmitted task converted everything again"

# Every result exactly once, complete, and nothing else in the folder.
results="$(find "$work/out" -type f | wc -l)"
[ "$results" -eq 60 ] || fail "$results files in the output folder, not 60: $(ls "$work/out" | head)"
leftovers="$(find "$work/out" -name '.*' | wc -l)"
[ "$leftovers" -eq 0 ] || fail "temporary files left: $(find "$work/out" -name '.*')"
for item in $(seq 0 59); do
  source="$(sed -n "$((item + 1))p" "$work/plan.jsonl" | sed 's/.*"source":"\([^"]*\)".*/\1/')"
  want="$("$media_tool" decode "$source" | sed 's/.*seconds=//')"
  got="$("$media_tool" decode "$(output_of "$item")" | sed 's/.*seconds=//')"
  awk -v a="$want" -v b="$got" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d < 0.06) }' ||
    fail "item $item: $got s from a $want s source"
done
echo "cluster test: 60 results, each once and complete, no temporary file left: passed"
