#!/usr/bin/env bash
# A one-node SLURM cluster for the tests, in the network namespace this
# script runs in (the stage starts it under `unshare --net --uts`, where
# the loopback is the only interface): munged, slurmctld and slurmd with
# their own key, configuration, state and sockets under $1, nothing of
# /etc/slurm or /run/munge used.
#   slurm-cluster.sh start DIR   starts the three daemons, waits for the node
#   slurm-cluster.sh stop DIR    stops each by the pid it recorded, and waits
# The commands then need SLURM_CONF=DIR/slurm.conf.
set -euo pipefail
cmd=$1 dir=$2
node=tbsm-node

stop() {
  local name pid
  for name in slurmd slurmctld munged; do
    [[ -s $dir/$name.pid ]] || continue
    pid=$(<"$dir/$name.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
}

if [[ $cmd == stop ]]; then stop; exit 0; fi

mkdir -p "$dir"/{state,spool,munge}
chmod 755 "$dir" "$dir/munge"
ip link set lo up
# SLURM binds with AI_ADDRCONFIG, which looks for an address that is not a
# loopback one: a documentation address on the namespace's own loopback
# (it leads nowhere else; everything is configured on 127.0.0.1).
ip addr add 198.51.100.7/32 dev lo
hostname "$node"
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge/munge.key"
cpus=4
cat > "$dir/slurm.conf" <<CONF
ClusterName=tbsm-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=6817
SlurmdPort=6818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
KillWait=5
InactiveLimit=0
MinJobAge=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=8000 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$dir/slurm.conf
munged --force --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
  --origin=127.0.0.1 --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/seed"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N "$node"
for _ in $(seq 300); do
  if sinfo -h -N -o %t 2>/dev/null | grep -qx idle; then exit 0; fi
  sleep 0.1
done
echo "slurm-cluster: the node did not come up; logs in $dir" >&2
tail -5 "$dir"/*.log >&2 || true
stop
exit 1
