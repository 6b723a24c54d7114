"""Command line: tbsm {grid,params,eval,equilibria,sweep,sweep-plot,explore} (also python3 -m tbsm).

Exit status:
  0    success
  1    the run failed: the model (its report chain is printed) or writing
       the outputs (one line; the output folder keeps its earlier files)
  2    bad input or a bad setup: one line naming the problem; nothing written
  130  cancelled with Ctrl-C; 143 with SIGTERM, 129 with SIGHUP (nothing
       written, temporary files removed)
  141  standard output closed early (a pipe into head); nothing more printed
"""
from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import threading
import time

from . import analysis
from ._lib import ENGINES, SEARCHES, TbsmError, load
from ._version import __version__
from .params import FIELDS, Params, ParamsError, file_format

DEFAULT_N = 51
DEFAULT_OUT = "tbsm-grid"
MAX_N = 10000


class UsageError(Exception):
    """Bad input: reported as one line, exit status 2."""


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: the run stops and cleans up like on Ctrl-C."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage + message
        raise UsageError(f"{self.prog}: {message}")


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: '{text}'") from None


def _threads(text: str) -> int:
    value = _int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"threads must be at least 1, not {value}")
    return value


def _float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None


def _tolerance(text: str) -> float:
    value = _float(text)
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"a tolerance must be positive and finite, not {text}")
    return value


def _add_work_options(parser) -> None:
    """The work area settings of grid and eval: engine, search, tolerance,
    and --analysis, the recommended setting for research use."""
    from .api import ANALYSIS
    parser.add_argument("--engine", choices=sorted(ENGINES), default=None,
                        help="integration engine of every work area (default: quadrature)")
    parser.add_argument("--search", choices=sorted(SEARCHES), default=None,
                        help="period-2 threshold search of every work area (default: brent)")
    parser.add_argument("--tol", type=_tolerance, default=None, metavar="TOL",
                        help="epsabs and epsrel of every work area (default: 1e-5)")
    parser.add_argument("--analysis", action="store_true",
                        help=f"the research setting: --engine {ANALYSIS['engine']} --search "
                             f"{ANALYSIS['search']} --tol {ANALYSIS['epsabs']:g} (exact "
                             f"integrals, the fast search, objectives within about 1e-11)")


def _work_settings(args, prog: str) -> dict:
    """The settings the options ask for, as keyword arguments of Work."""
    from .api import ANALYSIS
    asked = {"engine": args.engine, "search": args.search, "epsabs": args.tol,
             "epsrel": args.tol}
    if args.analysis:
        clash = [k for k in ("engine", "search") if asked[k] not in (None, ANALYSIS[k])]
        if args.tol is not None and args.tol != ANALYSIS["epsabs"]:
            clash.append("tol")
        if clash:
            raise UsageError(f"{prog}: --analysis sets --{clash[0]} itself")
        return dict(ANALYSIS)
    return {k: v for k, v in asked.items() if v is not None}


class _Version(argparse.Action):
    """--version: the package's and the library's versions."""

    def __init__(self, option_strings, dest, **kw):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kw)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            lib = load()
        except OSError as e:
            print(f"tbsm {__version__}")
            raise UsageError(f"tbsm: library: {e}") from None
        print(f"tbsm {__version__}, library {lib.version} ({lib.bits}-bit) at "
              f"{os.path.abspath(lib.path)}")
        parser.exit(0)


def _parser() -> argparse.ArgumentParser:
    from .api import MAX_THREADS
    top = _Parser(prog="tbsm", description="Two-period, two-bank threshold model.")
    top.add_argument("--version", action=_Version,
                     help="print the package's and the library's versions and exit")
    sub = top.add_subparsers(dest="command", required=True, parser_class=_Parser)

    g = sub.add_parser("grid", help="compute, save and plot the objective grid",
                       description="Computes both banks' objectives over an n x n grid of "
                                   "relative probabilities and writes CSV, .npz, PNG, the "
                                   "parameters and metadata.json (docs/outputs.md).")
    g.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file, .toml or .json (default: the bundled baseline)")
    g.add_argument("-n", type=_int, default=DEFAULT_N,
                   help=f"grid values per axis, 2 to {MAX_N} (default {DEFAULT_N})")
    g.add_argument("-o", "--out", default=DEFAULT_OUT,
                   help=f"output folder (default ./{DEFAULT_OUT}); created if missing")
    how = g.add_mutually_exclusive_group()
    how.add_argument("-j", "--threads", type=_threads, default=None,
                     help=f"threads of the parallel grid, >= 1; more than {MAX_THREADS} (the "
                          f"library's maximum) are capped (default: the CPUs available)")
    how.add_argument("--serial", action="store_true", help="compute on one thread")
    _add_work_options(g)
    g.add_argument("--no-plot", action="store_true", help="skip the PNG")
    g.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    p = sub.add_parser("params", help="print or write the baseline parameter record",
                       description="Prints the bundled baseline record as commented TOML "
                                   "(or JSON), to start a parameter file from.  A file's "
                                   "suffix decides its format: .toml or .json.")
    p.add_argument("-o", "--out", metavar="FILE",
                   help="write to FILE, which must end in .toml or .json, instead of printing")
    p.add_argument("--json", action="store_true",
                   help="JSON instead of TOML (with -o, FILE must end in .json)")
    p.add_argument("--fields", action="store_true",
                   help="print the table of fields with their meaning")

    e = sub.add_parser("eval", help="evaluate one pair of ps",
                       description="Maps (pa, pb) to the thresholds and evaluates the price "
                                   "impact, k-dagger and both objectives.")
    e.add_argument("pa", type=_float, help="bank A's relative probability, 0 < pa <= 1")
    e.add_argument("pb", type=_float, help="bank B's relative probability, 0 < pb <= 1")
    e.add_argument("-p", "--params", help="parameter file (default: the bundled baseline)")
    _add_work_options(e)
    e.add_argument("--json", action="store_true",
                   help="print a JSON object (NaN and infinities as null)")

    from . import equilibria_command, explore, sweep
    equilibria_command.register(sub)  # equilibria: sets args.run
    sweep.register(sub)  # sweep, sweep-plot: each sets args.run
    explore.register(sub)  # explore: sets args.run
    return top


# --------------------------------------------------------------------------
def _load_params(path):
    return (Params.load(path), path) if path else (Params.baseline(), "baseline parameters")


def _model_failure(prog: str, err: TbsmError) -> int:
    print(f"{prog}: the model failed with status {err.status} in {err.function}", file=sys.stderr)
    for report in err.chain:
        print(f"  {report}", file=sys.stderr)
    return 1


def _progress_bar(total: int, quiet: bool):
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, file=sys.stderr, unit="cell", desc="grid", leave=False,
                dynamic_ncols=True)


def _compute(args, params, settings):
    """The grid: serial or parallel, with a progress bar on a terminal, on work
    areas with `settings`.  Ctrl-C (SIGTERM, SIGHUP) stops it within a cell."""
    from . import api
    bar = _progress_bar(args.n * args.n, args.quiet)

    def progress(done, total):
        if bar is not None:
            bar.total = total
            bar.update(done - bar.n)
        return False

    try:
        if args.serial:
            with api.Work(**settings) as w:
                return api.compute_Omega_data(args.n, params, w, progress=progress)
        threads = min(args.threads or api.default_threads(), api.MAX_THREADS)
        return api.compute_Omega_data_parallel(args.n, params, progress=progress,
                                               threads=threads, **settings)
    finally:
        if bar is not None:
            bar.close()


def _cmd_grid(args, argv) -> int:
    from . import output
    if not 2 <= args.n <= MAX_N:
        raise UsageError(f"tbsm grid: n must be from 2 to {MAX_N}, not {args.n}")
    params, source = _load_params(args.params)
    settings = _work_settings(args, "tbsm grid")
    if not args.no_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("tbsm grid: the PNG needs matplotlib (or use --no-plot)") from None
    load()  # a missing library is a setup problem, found before any folder is made
    out = output.OutputFolder(args.out, inputs=[args.params])
    out.prepare()  # the folder can take the outputs, before the long part
    try:
        start = time.perf_counter()
        try:
            data = _compute(args, params, settings)
        except TbsmError as err:
            return _model_failure("tbsm grid", err)
        seconds = time.perf_counter() - start
        try:
            certified = _certified(params)
        except TbsmError as err:
            return _model_failure("tbsm grid", err)
        title = (f"Bank objectives on the {data.n} \u00d7 {data.n} grid of relative "
                 f"probabilities ({os.path.basename(source)})")
        meta = output.grid_metadata(data, params, command=["tbsm", *argv],
                                    params_source=os.path.abspath(args.params)
                                    if args.params else "baseline")
        meta["certified_equilibria"] = certified.to_dict()
        try:
            out.write(data, params, meta, plot=not args.no_plot, title=title,
                      certified=certified)
            paths = out.commit()
        except output.OutputError as e:
            print(f"tbsm grid: {e}", file=sys.stderr)
            return 1
    except (KeyboardInterrupt, Terminated) as e:
        if out.committed:  # the signal came during the switch, which was completed first
            e.tbsm_written = out.shown
        raise
    finally:
        if not out.committed:
            out.discard()
    asked = args.threads
    _summary(data, source, seconds, asked, paths, certified)
    return 0


def _certified(params):
    """The certified equilibria of the continuous game, always at the research
    setting, whatever the grid's: the positions a paper can cite."""
    from .certified import equilibria
    return equilibria(params)


def _summary(data, source, seconds, asked, paths, certified=None):
    cells = data.n * data.n
    eq = analysis.equilibria(data.omega_a, data.omega_b)
    p = data.p
    run = data.run
    threads = run["threads"]
    capped = f" (-j {asked} capped at the library's maximum)" if asked and asked > threads else ""
    print(f"objective grid {data.n} x {data.n} ({cells} cells) for {source}")
    work = run["work"]
    print(f"  {run['path']} grid, {threads} thread{'s' if threads != 1 else ''}{capped}, "
          f"engine {work['engine']}, search {work['search']}, tolerance {work['epsabs']:g}: "
          f"{seconds:.2f} s ({1e3 * seconds / cells:.3f} ms per cell)")
    print(f"  p from {p[0]:.4g} to {p[-1]:.4g}, step {p[1] - p[0]:.4g}")
    for name in ("bound_a", "bound_b", "omega_a", "omega_b"):
        v = getattr(data, name)
        print(f"  {name:<8} {v.min():+.6f} .. {v.max():+.6f}")
    print(f"  pure-strategy equilibria: {len(eq)}")
    if len(eq):
        print(f"    {'pa':>8} {'pb':>8} {'ka':>10} {'kb':>10} {'omega_a':>10} {'omega_b':>10}")
        for i, j in eq[:20]:
            print(f"    {data.pa[i, j]:8.4f} {data.pb[i, j]:8.4f} {data.ka[i, j]:+10.5f} "
                  f"{data.kb[i, j]:+10.5f} {data.omega_a[i, j]:+10.5f} {data.omega_b[i, j]:+10.5f}")
        if len(eq) > 20:
            print(f"    ... and {len(eq) - 20} more (see equilibria in the .npz)")
    if certified is not None:
        from .equilibria_command import print_table
        print_table(certified, f"  certified equilibria of the continuous game (research "
                               f"setting, tolerance {certified.tolerance:g})")
    print("  wrote:")
    for path in paths:
        print(f"    {path}")


def _cmd_params(args, argv) -> int:
    base = Params.baseline()
    if args.fields:
        width = max(len(n) for n, _ in FIELDS)
        for name, doc in FIELDS:
            print(f"{name:<{width}}  {getattr(base, name):>8g}  {doc}")
        return 0
    if args.out is None:
        sys.stdout.write(base.to_json() if args.json else base.to_toml())
        return 0
    if not args.out:
        raise UsageError("tbsm params: -o needs a file name")
    fmt = file_format(args.out)
    if args.json and fmt != "JSON":
        raise UsageError(f"tbsm params: --json writes JSON, but '{args.out}' ends in .toml; "
                         f"the suffix decides the format")
    if os.path.isdir(args.out):
        raise UsageError(f"tbsm params: '{args.out}' is a folder; give a file name "
                         f"ending in .toml or .json")
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        raise UsageError(f"tbsm params: folder '{folder}' does not exist")
    base.save(args.out)
    print(f"wrote {args.out}", file=sys.stderr)
    return 0


def _cmd_eval(args, argv) -> int:
    from . import api
    for name in ("pa", "pb"):
        v = getattr(args, name)
        if not 0.0 < v <= 1.0:
            raise UsageError(f"tbsm eval: {name} must be in (0, 1], not {v}")
    params, _ = _load_params(args.params)
    try:
        with api.Work(**_work_settings(args, "tbsm eval")) as w:
            ka, kb = api.k_fcls_from_ps(args.pa, args.pb, params, w)
            impact, kdag, oa, ob = api.two_objectives(ka, kb, params, w)
    except TbsmError as err:
        return _model_failure("tbsm eval", err)
    result = {"pa": args.pa, "pb": args.pb, "ka": ka, "kb": kb, "impact": impact,
              "kdag": kdag, "omega_a": oa, "omega_b": ob}
    if args.json:
        print(json.dumps({k: v if math.isfinite(v) else None for k, v in result.items()}))
    else:
        for k, v in result.items():
            print(f"{k:<8} {v:+.10f}")
    return 0


def _on_ending_signal(signum, frame):
    raise Terminated(signum)


def main(argv=None) -> int:
    """Runs the command line; returns the exit status (see the module's note)."""
    from .output import OutputError
    argv = list(sys.argv[1:] if argv is None else argv)
    previous = {}
    try:
        args = _parser().parse_args(argv)
        run = getattr(args, "run", None)  # sweep, sweep-plot handle their signals themselves
        if run is not None:
            return run(args)
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGTERM, signal.SIGHUP):
                previous[sig] = signal.signal(sig, _on_ending_signal)
        command = {"grid": _cmd_grid, "params": _cmd_params, "eval": _cmd_eval}[args.command]
        return command(args, argv)
    except UsageError as e:
        print(e, file=sys.stderr)
        return 2
    except (ParamsError, OutputError) as e:
        print(f"tbsm: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            return _broken_pipe()
        print(f"tbsm: {e}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Terminated) as e:
        signum = getattr(e, "signum", signal.SIGINT)
        written = getattr(e, "tbsm_written", None)
        what = "cancelled" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
        done = f"the outputs in '{written}' are complete" if written else "nothing written"
        print(f"tbsm: {what}, {done}", file=sys.stderr)
        return 128 + signum
    except SystemExit as e:  # --help, --version
        return e.code if isinstance(e.code, int) else 0
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _broken_pipe() -> int:
    """Standard output was closed early: say nothing more and exit as a
    program killed by SIGPIPE does."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 128 + signal.SIGPIPE
