#!/usr/bin/env bash
# The documented install: a venv that sees Debian's packages, and
# `pip install --no-build-isolation ./python`, which compiles the library
# with CMake and ships it inside the package.  Then `tbsm` runs from a
# folder outside the repository with no TBSM_* variable or PYTHONPATH, and
# the source tree is left as it was (no python/build/, no egg-info).
# needs:
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
before=$(git -C "$root" status --porcelain --ignored python)

$py -m venv --system-site-packages "$tmp/venv"
nice "$tmp/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-cache-dir \
  "$root/python"

mkdir "$tmp/elsewhere"
cd "$tmp/elsewhere"
clean_env=(env -u TBSM_LIBRARY -u TBSM_BUILD -u PYTHONPATH MPLBACKEND=Agg)
"${clean_env[@]}" "$tmp/venv/bin/tbsm" --version | tee version.txt
grep -q "at $tmp/venv/lib/python3[.0-9]*/site-packages/tbsm/libtbsm64.so\$" version.txt \
  || { echo "pip: tbsm does not load the packaged library" >&2; exit 1; }
"${clean_env[@]}" "$tmp/venv/bin/tbsm" grid -n 5 -o out -q
for f in omega_grid.csv bounds.csv omega.npz omega.png params.toml metadata.json; do
  [[ -s out/$f ]] || { echo "pip: tbsm grid wrote no $f" >&2; exit 1; }
done

after=$(git -C "$root" status --porcelain --ignored python)
[[ $before == "$after" ]] \
  || { echo "pip: the build left files in python/:" >&2; echo "$after" >&2; exit 1; }
