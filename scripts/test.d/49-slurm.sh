#!/usr/bin/env bash
# Sweeps on a real one-node SLURM cluster, against the 64-bit build:
# Debian's munged, slurmctld and slurmd (scripts/deps.sh installs them),
# started by scripts/slurm-cluster.sh in a network namespace and a host
# name of their own (unshare: the loopback is the namespace's only
# interface, so nothing listens anywhere else), with their key, state and
# configuration in a temporary folder.  The sweep tests that need SLURM
# (python/tests/sweep/test_slurm.py) run in that namespace; every daemon is
# stopped by the pid it recorded, and the folder removed (about a minute).
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
export TBSM_LIBRARY=$build/64/libtbsm64.so
export MPLBACKEND=Agg TBSM_SLURM_TEST=1
dir=$(mktemp -d /tmp/tbsm-slurm.XXXXXX)
trap 'rm -rf "$dir"' EXIT
export SLURM_CONF=$dir/slurm.conf
cd "$root/python"
unshare --net --uts bash -c '
  set -euo pipefail
  trap "bash \"$1/scripts/slurm-cluster.sh\" stop \"$2\"" EXIT
  bash "$1/scripts/slurm-cluster.sh" start "$2"
  "$3" -m pytest -q -p no:cacheprovider tests/sweep/test_slurm.py
' slurm-stage "$root" "$dir" "$py"
