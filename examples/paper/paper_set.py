"""A paper's set of figures and tables, from a fresh clone, each with its provenance.

    python3 examples/paper/paper_set.py [OUT] [--strict]

(default OUT: out/paper).  Builds the 64-bit library when none is found
(scripts/build.sh lib), then, in OUT, with the `tbsm` command of this
checkout:

    grid/omega.pdf              both banks' objectives on the baseline grid
    equilibria/equilibria.tex   the certified equilibria, a LaTeX (booktabs) table
    equilibria/equilibria.csv   the same as CSV
    along/equilibria_along.pdf  the equilibria along price_slope, with their boundaries
    along/equilibria_along.tex  the boundaries along price_slope, a LaTeX table
    sweep/equilibrium_map.pdf   which equilibria hold over price_slope x rho (a small sweep)

(with a PNG beside each figure), checks that every one carries a provenance
record (`tbsm provenance FILE` prints it), and makes two outputs again from
their records alone -- the grid from its figure's record and the
equilibria from their JSON's -- to the same bits.

A figure format or a table the installed `tbsm` does not offer yet (its
--format or --table) is left out and named at the end; with --strict a
left-out output is a failure (exit 1).  The sizes are small (a 21 x 21
grid, 11 values along the field, a 9 x 7 sweep at n = 5) so that the whole
set takes seconds; raise them for the paper itself.
"""
from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

# The small sweep of the map: two fields of the baseline record.
SWEEP = """\
# The equilibria over price_slope x rho at the baseline (a small map).
[sweep]
n = 5

[axes]
price_slope = {start = 1.4, stop = 2.6, num = 9}
rho = {start = 0.2, stop = 0.5, num = 7}
"""
ALONG = ["--along", "price_slope", "1.9", "2.1", "--num", "11"]


class Paper:
    """The set being made in `out`: what was written and what was left out."""

    def __init__(self, out: str):
        self.out = out
        self.env = dict(os.environ, MPLBACKEND="Agg",
                        PYTHONPATH=os.pathsep.join(
                            [os.path.join(ROOT, "python"),
                             *filter(None, [os.environ.get("PYTHONPATH")])]))
        # The commands run inside `out`: a library named relative to where
        # the script was started is named absolutely for them.
        if self.env.get("TBSM_LIBRARY"):
            self.env["TBSM_LIBRARY"] = os.path.abspath(self.env["TBSM_LIBRARY"])
        self.made: list[str] = []
        self.missing: list[str] = []
        self._help: dict[str, str] = {}

    def tbsm(self, *args: str, stdout=None) -> None:
        """Runs `tbsm ARGS` in the set's folder (so that the commands its
        records keep are the ones shown here); exits on a failure."""
        print(f"$ tbsm {shlex.join(args)}", flush=True)
        done = subprocess.run([sys.executable, "-m", "tbsm", *args], cwd=self.out, env=self.env,
                              stdout=stdout)
        if done.returncode != 0:
            raise SystemExit(f"paper_set: tbsm {shlex.join(args)} failed (status "
                             f"{done.returncode})")

    def offers(self, command: str, option: str) -> bool:
        """Whether `tbsm COMMAND` has `option` (its --help names it)."""
        if command not in self._help:
            self._help[command] = subprocess.run(
                [sys.executable, "-m", "tbsm", *command.split(), "--help"], cwd=self.out,
                env=self.env, capture_output=True, text=True).stdout
        return option in self._help[command]

    def figure_options(self, command: str, names: list[str]) -> list[str]:
        """--format pdf,png where `command` has it, else nothing (PNG only):
        the PDFs are then named as left out."""
        if self.offers(command, "--format"):
            return ["--format", "pdf,png"]
        self.missing += [f"{n}.pdf (tbsm {command} has no --format)" for n in names]
        return []

    def expect(self, *paths: str) -> None:
        for path in paths:
            if not os.path.exists(os.path.join(self.out, path)):
                raise SystemExit(f"paper_set: {path} was not written")
            self.made.append(path)


def library_found(env: dict) -> bool:
    done = subprocess.run([sys.executable, "-m", "tbsm", "--version"], env=env,
                          capture_output=True)
    return done.returncode == 0


def make(paper: Paper) -> None:
    # 1. The grid figure.
    options = paper.figure_options("grid", ["grid/omega"])
    paper.tbsm("grid", "-n", "21", "-o", "grid", "-q", *options)
    paper.expect("grid/omega.png", "grid/metadata.json")
    if options:
        paper.expect("grid/omega.pdf")

    # 2. The equilibria: their JSON (always), and the table.
    with open(os.path.join(paper.out, "equilibria.json"), "w") as f:
        paper.tbsm("equilibria", "--json", stdout=f)
    paper.expect("equilibria.json")
    if paper.offers("equilibria", "--table"):
        for fmt, ext in (("latex", "tex"), ("csv", "csv")):
            paper.tbsm("equilibria", "--table", fmt, "-o", "equilibria")
            paper.expect(f"equilibria/equilibria.{ext}")
    else:
        paper.missing += ["equilibria/equilibria.tex, .csv (tbsm equilibria has no --table)"]

    # 3. Along a field: the figure and the table of its boundaries.
    options = paper.figure_options("equilibria", ["along/equilibria_along"])
    table = ["--table", "latex"] if paper.offers("equilibria", "--table") else []
    if not table:
        paper.missing += ["along/equilibria_along.tex (tbsm equilibria has no --table)"]
    paper.tbsm("equilibria", *ALONG, "-o", "along", *options, *table)
    paper.expect("along/equilibria_along.png", "along/equilibria_along.json")
    if options:
        paper.expect("along/equilibria_along.pdf")
    if table:
        paper.expect("along/equilibria_along.tex")

    # 4. A sweep map.
    with open(os.path.join(paper.out, "map.toml"), "w") as f:
        f.write(SWEEP)
    paper.tbsm("sweep", "map.toml", "-o", "map.zarr", "--workers", "0", "--overwrite", "-q")
    options = paper.figure_options("sweep-plot", ["sweep/equilibrium_map"])
    paper.tbsm("sweep-plot", "map.zarr", "-o", "sweep", *options)
    paper.expect("sweep/equilibrium_map.png")
    if options:
        paper.expect("sweep/equilibrium_map.pdf")


def check_provenance(paper: Paper) -> None:
    """Every output carries its record; prints where each came from."""
    from tbsm import provenance
    print("\nprovenance (tbsm provenance FILE prints all of it):")
    for path in paper.made + ["map.zarr"]:
        rec = provenance.read(os.path.join(paper.out, path))
        drawn = rec.get("derived", {}).get("command")
        print(f"  {path}: {shlex.join(rec['command'])}"
              + (f", drawn by {shlex.join(drawn)}" if drawn else "")
              + f"; library {rec['library']['version']} commit {rec['library']['source_commit']}")


def _without(record: dict, *keys: str) -> dict:
    return {k: v for k, v in record.items() if k not in keys}


def again(paper: Paper) -> bool:
    """Makes the grid again from its figure's record, and the equilibria from
    their JSON's, with nothing but the recorded command line and values;
    True when both give the same bits."""
    import numpy as np
    from tbsm import provenance
    out = paper.out
    figure = "grid/omega.pdf" if "grid/omega.pdf" in paper.made else "grid/omega.png"
    rec = provenance.read(os.path.join(out, figure))
    argv = provenance.rerun_argv(rec, replace={"grid": "grid-again"})
    shutil.rmtree(os.path.join(out, "grid-again"), ignore_errors=True)
    print(f"\nagain, from the record in {figure}:")
    paper.tbsm(*argv[1:])
    same_grid = True
    with np.load(os.path.join(out, "grid/omega.npz")) as a, \
            np.load(os.path.join(out, "grid-again/omega.npz")) as b:
        for key in a.files:
            if key != "metadata" and a[key].tobytes() != b[key].tobytes():
                print(f"  {key} differs")
                same_grid = False
    print(f"  omega.npz's arrays: {'the same bits' if same_grid else 'DIFFERENT'}")

    with open(os.path.join(out, "equilibria.json")) as f:
        first = json.load(f)
    rec = provenance.read(os.path.join(out, "equilibria.json"))
    argv = provenance.rerun_argv(rec)
    print("again, from the record in equilibria.json:")
    with open(os.path.join(out, "equilibria-again.json"), "w") as f:
        paper.tbsm(*argv[1:], stdout=f)
    with open(os.path.join(out, "equilibria-again.json")) as f:
        second = json.load(f)
    volatile = ("provenance", "params_source", "command")
    same_set = _without(first, *volatile) == _without(second, *volatile)
    print(f"  the certified equilibria: {'the same bits' if same_set else 'DIFFERENT'}")
    return same_grid and same_set


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", nargs="?", default=os.path.join(ROOT, "out", "paper"),
                    help="the folder of the set (default out/paper)")
    ap.add_argument("--strict", action="store_true",
                    help="fail when an output cannot be made by this tbsm (no --format or "
                         "--table)")
    args = ap.parse_args(argv)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    paper = Paper(out)
    if not library_found(paper.env):
        print("$ bash scripts/build.sh lib", flush=True)
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "build.sh"), "lib"], check=True)
    make(paper)
    check_provenance(paper)
    same = again(paper)
    print(f"\nwrote {len(paper.made)} files into {out}")
    for path in paper.made:
        print(f"  {path}")
    if paper.missing:
        print("left out (this tbsm cannot make them yet):")
        for what in paper.missing:
            print(f"  {what}")
    if not same:
        print("paper_set: an output made again differs from the first", file=sys.stderr)
        return 1
    if args.strict and paper.missing:
        print("paper_set: --strict: outputs were left out", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
