#!/usr/bin/env bash
# The documented install: a venv that sees Debian's packages, and
# `pip install --no-build-isolation ./python`, which compiles the library
# with CMake and ships it inside the package.  Then `tbsm` runs from a
# folder outside the repository with no TBSM_* variable or PYTHONPATH
# (`tbsm grid`, and `tbsm explore` serving its page and a grid until Ctrl-C
# to its pid), and the source tree is left as it was (no python/build/, no
# egg-info); the package and its library name the commit they were built from.
# needs:
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
tmp=$(mktemp -d)
explore_pid=""
trap '[[ -z $explore_pid ]] || kill -KILL "$explore_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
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
# The installed package and its library name the commit they were built
# from (the checkout's HEAD; "unknown" from sources outside a checkout).
head=$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)
"${clean_env[@]}" "$tmp/venv/bin/python" - "$head" <<'EOF'
import sys
from tbsm import provenance
rec, head = provenance.read("out"), sys.argv[1]
lib, pkg = rec["library"], rec["package"]
assert pkg["source_commit"] == lib["source_commit"], (pkg, lib)
assert lib["commit"] == head and "/site-packages/tbsm/" in lib["path"], (lib, head)
assert pkg["path"].endswith("/site-packages/tbsm"), pkg
EOF

# Job control on for the start: a background command of a script otherwise
# begins with Ctrl-C ignored, and tbsm leaves an ignored signal ignored.
set -m
"${clean_env[@]}" "$tmp/venv/bin/tbsm" explore --no-browser >explore.out 2>explore.err &
explore_pid=$!
set +m
for _ in $(seq 300); do grep -q 'serving on' explore.out && break; sleep 0.1; done
"${clean_env[@]}" "$tmp/venv/bin/python" - "$(sed -n 's/.*serving on //p' explore.out)" <<'EOF'
import json, sys, urllib.request
url = sys.argv[1]
page = urllib.request.urlopen(url, timeout=60).read().decode()
assert "tbsmExplore" in page and "@@" not in page, "pip: the explorer's page lacks its assets"
fields = json.loads(page.split('id="controls-data">')[1].split("</script>")[0])["fields"]
body = {"params": {name: f["value"] for name, f in fields.items()}, "n": 5,
        "engine": "closed-form", "search": "fast", "tol": 1e-12}
request = urllib.request.Request(url.replace("/?", "/api/grid?"), json.dumps(body).encode())
answer = json.load(urllib.request.urlopen(request, timeout=60))
assert answer["outcome"] == "ok" and answer["n"] == 5, answer
EOF
# A runner started in the background of a non-interactive shell hands every
# process Ctrl-C ignored, which neither set -m nor tbsm undoes: SIGTERM then.
signal=INT
ignored=$(awk '/^SigIgn:/ {print $2}' "/proc/$explore_pid/status")
(( (16#$ignored >> 1) & 1 )) && signal=TERM
kill -"$signal" "$explore_pid"
for _ in $(seq 600); do kill -0 "$explore_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$explore_pid" 2>/dev/null; then
  echo "pip: tbsm explore did not stop within 60 s of SIG$signal" >&2
  exit 1
fi
wait "$explore_pid" || { echo "pip: tbsm explore did not stop cleanly on SIG$signal" >&2; exit 1; }
explore_pid=""
grep -q 'tbsm explore: stopped' explore.err || { cat explore.err >&2; exit 1; }

after=$(git -C "$root" status --porcelain --ignored python)
[[ $before == "$after" ]] \
  || { echo "pip: the build left files in python/:" >&2; echo "$after" >&2; exit 1; }
