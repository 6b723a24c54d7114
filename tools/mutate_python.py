#!/usr/bin/python3
"""Seeded mutations of the Python package's seams, each run against the tests
that should catch it, in a copy of python/ (the tree itself is not touched).

usage: /usr/bin/python3 tools/mutate_python.py

Each mutation is one textual change (a fault a refactoring could make:
the grid's certified equilibria at the wrong setting, a failed value
computed again, a flag's code, a domain's open end, a validator's bound,
what work=None means); it "survives" when its tests still pass.  Prints
one line per mutation and the count caught; exit status 1 if any
survived.  About a minute; the library is TBSM_LIBRARY or build/64's.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "python")
LIB = os.environ.get("TBSM_LIBRARY", os.path.join(ROOT, "build", "64", "libtbsm64.so"))
# (what the fault is, the file, the text, its replacement, the tests that
# should catch it, an import the replacement needs: (before what, the line)).
MUTATIONS = [
    ("certified: grid's files at the library defaults", "tbsm/output.py",
     "return search.equilibria(params), None",
     "return search.equilibria(params, Work()), None",
     "tests/test_equilibria.py", ("from .params import", "from .work import Work\n")),
    ("along: a recorded failure computed again", "tbsm/certified/along.py",
     "                found = None\n",
     "                found = None\n"
     "                try:\n"
     "                    search.equilibria(params.replace(**{field: float(v)}), w)\n"
     "                except TbsmError:\n"
     "                    pass\n",
     "tests/test_equilibria.py", None),
    ("along: a failure inside a bracket ignored", "tbsm/certified/along.py",
     "        if s_mid is None:\n            return []\n",
     "        if s_mid is None:\n            s_mid = s_lo\n",
     "tests/test_equilibria.py", None),
    ("codec: undecided stored as unstable", "tbsm/certified/codec.py",
     "return -1 if stable is None else int(bool(stable))",
     "return 0 if stable is None else int(bool(stable))",
     "tests/test_codec.py", None),
    ("codec: flags decoded in reverse bit order", "tbsm/certified/codec.py",
     "return tuple(name for bit, name in FLAGS.items() if mask & bit)",
     "return tuple(reversed([name for bit, name in FLAGS.items() if mask & bit]))",
     "tests/test_codec.py", None),
    ("schema: open ends taken as closed", "tbsm/schema.py",
     "(value < self.lo or (not self.closed and value == self.lo))",
     "(value < self.lo)",
     "tests/test_schema.py", None),
    ("schema: a condition's 'when' ignored", "tbsm/schema.py",
     "        if self.when is not None and not self.when.holds(record):\n"
     "            return True\n",
     "",
     "tests/test_schema.py", None),
    ("schema: a tolerance of 0 accepted", "tbsm/schema.py",
     "    if not value > 0.0:\n        raise Invalid(f\"{name} must be positive",
     "    if not value >= 0.0:\n        raise Invalid(f\"{name} must be positive",
     "tests/test_schema.py", None),
    ("schema: bools taken as numbers", "tbsm/schema.py",
     "    if isinstance(value, bool) or not _is_number(value):",
     "    if not _is_number(value):",
     "tests/test_schema.py tests/test_params.py", None),
    ("work: certified searches at the library defaults", "tbsm/certified/search.py",
     "return work_area(work, ANALYSIS)",
     "return work_area(work)",
     "tests/test_binding.py", None),
    ("work: the exports' own work area at the research setting", "tbsm/work.py",
     "default: Mapping[str, Any] = LIBRARY_DEFAULTS):\n",
     "default: Mapping[str, Any] = ANALYSIS):\n",
     "tests/test_binding.py", None),
    ("schema: the conditions between fields ignored", "tbsm/schema.py",
     "        for _, c in self.conditions:\n"
     "            if not c.holds(record):\n"
     "                return c.text\n",
     "",
     "tests/test_schema.py", None),
    ("provenance: a distribution's placeholder version kept", "tbsm/provenance.py",
     "if version is None or version.strip().lower() in PLACEHOLDERS:",
     "if version is None:",
     "tests/test_provenance.py", None),
    ("provenance: the work settings recorded as given, not whole", "tbsm/provenance.py",
     "    if set(work) != {s.name for s in SETTINGS}:\n",
     "    if False:\n",
     "tests/test_provenance.py", None),
    ("provenance: a changed parameter file named again", "tbsm/provenance.py",
     "        if not unchanged or params_file is not None:\n",
     "        if False:\n",
     "tests/test_provenance.py", None),
    ("provenance: a damaged PNG chunk read", "tbsm/provenance.py",
     "        if len(crc) != 4 or zlib.crc32(kind + body) != int.from_bytes(crc, \"big\"):\n"
     "            continue\n",
     "",
     "tests/test_provenance.py", None),
]


def main() -> int:
    survived = []
    with tempfile.TemporaryDirectory() as scratch:
        tmp = os.path.join(scratch, "python")
        for mutation in MUTATIONS:
            if not run(tmp, *mutation):
                survived.append(mutation[0])
    print(f"{len(MUTATIONS) - len(survived)} of {len(MUTATIONS)} caught")
    return 1 if survived else 0


def run(tmp, name, path, old, new, tests, extra_import) -> bool:
    """Whether the tests catch the mutation."""
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.copytree(SRC, tmp, ignore=shutil.ignore_patterns("__pycache__"))
    f = os.path.join(tmp, path)
    with open(f, encoding="utf-8") as fh:
        text = fh.read()
    if old not in text:
        raise SystemExit(f"{name}: the text to mutate is gone from {path}; update the mutation")
    text = text.replace(old, new, 1)
    if extra_import:
        text = text.replace(extra_import[0], extra_import[1] + extra_import[0], 1)
    with open(f, "w", encoding="utf-8") as fh:
        fh.write(text)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                        *tests.split()], cwd=tmp, capture_output=True, text=True,
                       env=dict(os.environ, TBSM_LIBRARY=LIB, MPLBACKEND="Agg"))
    caught = r.returncode != 0
    last = (r.stdout.strip().splitlines() or ["(no output)"])[-1]
    print(f"{'caught  ' if caught else 'SURVIVED'} {name}: {last}", flush=True)
    return caught


if __name__ == "__main__":
    sys.exit(main())
