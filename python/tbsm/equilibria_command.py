"""The command `tbsm equilibria`: certified equilibria of one record, or along a parameter.

    tbsm equilibria [PARAMS] [--json] [--analysis | --engine E --search S --tol T]
    tbsm equilibria [PARAMS] --along FIELD START STOP [--num K] [--json] [-o DIR]

Without engine options the research setting is used (closed form, fast
search, tolerances 1e-12), where certificates hold to 1e-10.  Exit status
as for every command (tbsm.cli): 0 success, 1 the model failed (its report
chain is printed) or the outputs could not be written, 2 bad input.
"""
from __future__ import annotations

import json
import os
import sys
import tempfile

from .params import FIELD_NAMES

FIGURE = "equilibria_along.png"
RECORD = "equilibria_along.json"


def register(subparsers) -> None:
    """Adds `equilibria` to the command line's subparsers."""
    from . import cli
    e = subparsers.add_parser(
        "equilibria", help="certified pure-strategy equilibria, or where they change along a "
                           "parameter",
        description="Finds every pure-strategy equilibrium of the continuous game "
                    "(p_A, p_B in [0.01, 1]) and certifies it with both banks' global best "
                    "responses. With --along, follows them along one parameter and locates "
                    "every value where the set changes to a relative 1e-8. Default setting: "
                    "the research setting (docs/model.md).")
    e.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file, .toml or .json (default: the bundled baseline)")
    e.add_argument("--json", action="store_true",
                   help="print one JSON object (non-finite numbers as \"nan\", \"inf\")")
    cli._add_work_options(e)
    e.add_argument("--along", nargs=3, metavar=("FIELD", "START", "STOP"),
                   help="follow the equilibria while FIELD goes from START to STOP")
    e.add_argument("--num", type=cli._int, default=31, metavar="K",
                   help="sample values along the parameter, >= 2 (default 31)")
    e.add_argument("-o", "--out", metavar="DIR",
                   help=f"with --along: write {FIGURE} (branches and boundaries) and "
                        f"{RECORD} into DIR (created if missing)")
    e.set_defaults(run=run)


def _settings(args) -> dict:
    from . import ANALYSIS, cli
    asked = cli._work_settings(args, "tbsm equilibria")
    return asked or dict(ANALYSIS)


def _along(args):
    """FIELD, START, STOP and K checked; UsageError otherwise."""
    from .cli import UsageError, _float
    field, start, stop = args.along
    if field not in FIELD_NAMES:
        raise UsageError(f"tbsm equilibria: unknown field '{field}' (tbsm params --fields "
                         f"lists them)")
    try:
        start, stop = _float(start), _float(stop)
    except Exception as e:  # argparse.ArgumentTypeError
        raise UsageError(f"tbsm equilibria: --along: {e}") from None
    if not start < stop or not all(map(lambda v: abs(v) < float("inf"), (start, stop))):
        raise UsageError(f"tbsm equilibria: --along needs finite START < STOP, not {start} "
                         f"{stop}")
    if args.num < 2:
        raise UsageError(f"tbsm equilibria: --num must be at least 2, not {args.num}")
    return field, start, stop


def _row(e) -> str:
    stable = {True: "stable", False: "unstable", None: "undecided"}[e.stable]
    flags = f"  {','.join(e.flags)}" if e.flags else ""
    return (f"    {e.pa:.10f} {e.pb:.10f} {e.omega_a:+.10f} {e.omega_b:+.10f} "
            f"{e.regret_a:9.2e} {e.regret_b:9.2e}  {stable}{flags}")


HEADER = (f"    {'pa':>12} {'pb':>12} {'omega_a':>13} {'omega_b':>13} {'regret_a':>9} "
          f"{'regret_b':>9}  stability")


def print_table(eq, heading: str) -> None:
    """The heading with the number of equilibria, then one row each."""
    print(f"{heading}: {len(eq)}")
    if len(eq):
        print(HEADER)
        for e in eq:
            print(_row(e))


def _print_set(eq, source: str) -> None:
    work = eq.run["work"]
    print_table(eq, f"certified equilibria for {source} (tolerance {eq.tolerance:g}; engine "
                    f"{work['engine']}, search {work['search']}, tolerance {work['epsabs']:g})")


def _print_along(along, source: str) -> None:
    work = along.run["work"]
    print(f"certified equilibria along {along.field} from {along.values[0]:g} to "
          f"{along.values[-1]:g} ({len(along.values)} values) for {source}")
    print(f"  engine {work['engine']}, search {work['search']}, tolerance {work['epsabs']:g}; "
          f"{along.run['sets_computed']} certified sets computed")
    print(f"  boundaries: {len(along.boundaries)}")
    for b in along.boundaries:
        before = " ".join(f"({e.pa:.6g}, {e.pb:.6g})" for e in b.before) or "none"
        after = " ".join(f"({e.pa:.6g}, {e.pb:.6g})" for e in b.after) or "none"
        print(f"    {along.field} = {b.value:.10f} ({b.change}): {before} -> {after}")
    print(f"  branches: {len(along.branches)}")
    for br in along.branches:
        print(f"    {along.field} {br.values[0]:.10g} .. {br.values[-1]:.10g}: (pa, pb) from "
              f"({br.pa[0]:.6g}, {br.pb[0]:.6g}) to ({br.pa[-1]:.6g}, {br.pb[-1]:.6g})")


def _write_outputs(folder: str, along, record: dict, title: str) -> list[str]:
    """The figure and the record, each through a temporary file and one
    rename, so that a reader never sees half of either."""
    from ._files import atomic_write_text
    from .certified import plot_along
    from .output import _to_json
    os.makedirs(folder, exist_ok=True)
    png = os.path.join(folder, FIGURE)
    fig = plot_along(along, title=title)
    fd, tmp = tempfile.mkstemp(prefix=f".{FIGURE}.", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, dpi=120, format="png")
        os.replace(tmp, png)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    finally:
        import matplotlib.pyplot as plt
        plt.close(fig)
    path = os.path.join(folder, RECORD)
    atomic_write_text(path, _to_json(record) + "\n")
    return [png, path]


def _command(args) -> list[str]:
    """The command line that asks for what args hold."""
    words = ["tbsm", "equilibria"] + ([args.params] if args.params else [])
    for option in ("engine", "search", "tol"):
        if getattr(args, option) is not None:
            words += [f"--{option}", str(getattr(args, option))]
    if args.analysis:
        words.append("--analysis")
    if args.along is not None:
        words += ["--along", *args.along, "--num", str(args.num)]
    if args.out is not None:
        words += ["-o", args.out]
    return words + (["--json"] if args.json else [])


def run(args) -> int:
    from . import certified, cli
    from ._lib import TbsmError, load
    from .output import _plain, versions
    from .params import Params
    if args.out is not None and args.along is None:
        raise cli.UsageError("tbsm equilibria: -o writes the --along figure; give --along")
    along = _along(args) if args.along is not None else None
    if args.out is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise cli.UsageError("tbsm equilibria: the figure needs matplotlib") from None
        if os.path.exists(args.out) and not os.path.isdir(args.out):
            raise cli.UsageError(f"tbsm equilibria: '{args.out}' exists and is not a folder")
    params = Params.load(args.params) if args.params else Params.baseline()
    source = args.params or "baseline parameters"
    settings = _settings(args)
    load()
    from . import Work
    try:
        with Work(**settings) as w:
            if along is None:
                result = certified.equilibria(params, w)
            else:
                result = certified.equilibria_along(params, *along, args.num, w)
    except TbsmError as err:
        return cli._model_failure("tbsm equilibria", err)
    record = {"params_source": os.path.abspath(args.params) if args.params else "baseline",
              "command": _command(args), "versions": versions(), **result.to_dict()}
    if along is not None:
        record.update(start=along[1], stop=along[2], num=args.num)
    if args.out is not None:
        title = f"Certified equilibria along {along[0]} ({os.path.basename(source)})"
        try:
            paths = _write_outputs(args.out, result, record, title)
        except OSError as e:
            print(f"tbsm equilibria: cannot write into '{args.out}': {e.strerror or e}",
                  file=sys.stderr)
            return 1
    if args.json:
        print(json.dumps(_plain(record), allow_nan=False))
    elif along is None:
        _print_set(result, source)
    else:
        _print_along(result, source)
    if args.out is not None and not args.json:
        print("  wrote:")
        for p in paths:
            print(f"    {p}")
    return 0
