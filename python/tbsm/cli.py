"""Command line: python3 -m tbsm {grid,params,eval,sweep,sweep-plot}.

Exit status: 0 success; 1 the model failed (its report chain is printed);
2 bad input (one line naming the problem, nothing written); 130 cancelled
with Ctrl-C (nothing written).
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import sys
import tempfile
import threading
import time

from . import analysis
from ._lib import ENGINES, TbsmCancelled, TbsmError, TbsmUnavailable, load
from .params import FIELDS, Params, ParamsError

DEFAULT_N = 51
DEFAULT_OUT = "tbsm-grid"
MAX_N = 10000


class UsageError(Exception):
    """Bad input: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage + message
        raise UsageError(f"{self.prog}: {message}")


def _positive_int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: '{text}'") from None


def _float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None


def _parser() -> argparse.ArgumentParser:
    top = _Parser(prog="tbsm", description="Two-period, two-bank threshold model.")
    sub = top.add_subparsers(dest="command", required=True, parser_class=_Parser)

    g = sub.add_parser("grid", help="compute, save and plot the objective grid",
                       description="Computes both banks' objectives over an n x n grid of "
                                   "relative probabilities and writes CSV, .npz and PNG files.")
    g.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file, .toml or .json (default: the bundled baseline)")
    g.add_argument("-n", type=_positive_int, default=DEFAULT_N,
                   help=f"grid values per axis, >= 2 (default {DEFAULT_N})")
    g.add_argument("-o", "--out", default=DEFAULT_OUT,
                   help=f"output folder (default ./{DEFAULT_OUT})")
    g.add_argument("-j", "--threads", type=_positive_int, default=None,
                   help="worker threads of the parallel grid (default: all cores)")
    g.add_argument("--serial", action="store_true", help="use the serial grid")
    g.add_argument("--engine", choices=sorted(ENGINES), default=None,
                   help="integration engine of every work area (default: the library's)")
    g.add_argument("--no-plot", action="store_true", help="skip the PNG")
    g.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    p = sub.add_parser("params", help="print or write the baseline parameter record",
                       description="Prints the bundled baseline record as commented TOML "
                                   "(or JSON), to start a parameter file from.")
    p.add_argument("-o", "--out", metavar="FILE",
                   help="write to FILE (.toml or .json by suffix) instead of printing")
    p.add_argument("--json", action="store_true", help="JSON instead of TOML")
    p.add_argument("--fields", action="store_true",
                   help="print the table of fields with their meaning")

    e = sub.add_parser("eval", help="evaluate one pair of ps",
                       description="Maps (pa, pb) to the thresholds and evaluates the price "
                                   "impact, k-dagger and both objectives.")
    e.add_argument("pa", type=_float, help="bank A's relative probability, 0 < pa <= 1")
    e.add_argument("pb", type=_float, help="bank B's relative probability, 0 < pb <= 1")
    e.add_argument("-p", "--params", help="parameter file (default: the bundled baseline)")
    e.add_argument("--engine", choices=sorted(ENGINES), default=None)
    e.add_argument("--json", action="store_true", help="print a JSON object")

    from . import sweep
    sweep.register(sub)  # sweep, sweep-plot: each sets args.run
    return top


# --------------------------------------------------------------------------
def _load_params(path):
    return (Params.load(path), path) if path else (Params.baseline(), "baseline parameters")


def _check_engine(engine):
    if engine is not None and not load().has("tbsm_work_set_engine"):
        raise UsageError(f"tbsm: --engine needs tbsm_work_set_engine, which "
                         f"{load().path} does not export")


def _model_failure(prog: str, err: TbsmError) -> int:
    print(f"{prog}: the model failed with status {err.status} in {err.function}", file=sys.stderr)
    for report in err.chain:
        print(f"  {report}", file=sys.stderr)
    return 1


@contextlib.contextmanager
def _sigint_flag():
    """While active, Ctrl-C sets a flag instead of raising, so the progress
    callback can stop the grid and the library returns cleanly."""
    flag = threading.Event()
    if threading.current_thread() is not threading.main_thread():
        yield flag
        return
    previous = signal.signal(signal.SIGINT, lambda *_: flag.set())
    try:
        yield flag
    finally:
        signal.signal(signal.SIGINT, previous)


def _progress_bar(total: int, quiet: bool):
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, file=sys.stderr, unit="cell", desc="grid", leave=False,
                dynamic_ncols=True)


def _compute(args, params):
    """The grid, parallel when the library has it; raises KeyboardInterrupt
    when cancelled with Ctrl-C."""
    from . import api
    lib = load()
    n = args.n
    if args.serial or not lib.has("tbsm_compute_Omega_data_parallel"):
        with api.Work(args.engine) as w:
            return api.compute_Omega_data(n, params, w), "serial", 1
    threads = args.threads or api.default_threads()
    bar = _progress_bar(n * n, args.quiet)
    with _sigint_flag() as interrupted:
        def progress(done, total):
            if bar is not None:
                bar.total = total
                bar.update(done - bar.n)
            return interrupted.is_set()
        try:
            data = api.compute_Omega_data_parallel(n, params, progress=progress,
                                                   threads=threads, engine=args.engine)
        except TbsmCancelled:
            if interrupted.is_set():
                raise KeyboardInterrupt from None
            raise
        finally:
            if bar is not None:
                bar.close()
    return data, "parallel", threads


def _cmd_grid(args) -> int:
    from . import output
    if args.n < 2:
        raise UsageError(f"tbsm grid: n must be at least 2, not {args.n}")
    if args.n > MAX_N:
        raise UsageError(f"tbsm grid: n must be at most {MAX_N}, not {args.n}")
    params, source = _load_params(args.params)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise UsageError(f"tbsm grid: output '{args.out}' exists and is not a folder")
    if not args.no_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("tbsm grid: the PNG needs matplotlib (or use --no-plot)") from None
    _check_engine(args.engine)

    start = time.perf_counter()
    try:
        data, mode, threads = _compute(args, params)
    except TbsmError as err:
        return _model_failure("tbsm grid", err)
    seconds = time.perf_counter() - start

    title = (f"Bank objectives on the {data.n} \u00d7 {data.n} grid of relative probabilities "
             f"({os.path.basename(source)})")
    paths = output.write_all(args.out, data, params, title=title, plot=not args.no_plot)
    _summary(data, source, mode, threads, seconds, args.engine, paths)
    return 0


def _summary(data, source, mode, threads, seconds, engine, paths):
    cells = data.n * data.n
    eq = analysis.equilibria(data.omega_a, data.omega_b)
    p = data.p
    print(f"objective grid {data.n} x {data.n} ({cells} cells) for {source}")
    print(f"  {mode} grid, {threads} thread{'s' if threads != 1 else ''}, "
          f"engine {engine or 'default'}: {seconds:.2f} s "
          f"({1e3 * seconds / cells:.3f} ms per cell)")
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
    print("  wrote:")
    for path in paths:
        print(f"    {path}")


def _cmd_params(args) -> int:
    base = Params.baseline()
    if args.fields:
        width = max(len(n) for n, _ in FIELDS)
        for name, doc in FIELDS:
            print(f"{name:<{width}}  {getattr(base, name):>8g}  {doc}")
        return 0
    as_json = args.json or (args.out and args.out.lower().endswith(".json"))
    text = base.to_json() if as_json else base.to_toml()
    if not args.out:
        sys.stdout.write(text)
        return 0
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        raise UsageError(f"tbsm params: folder '{folder}' does not exist")
    fd, tmp = tempfile.mkstemp(prefix=".tbsm-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, args.out)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    print(f"wrote {args.out}", file=sys.stderr)
    return 0


def _cmd_eval(args) -> int:
    from . import api
    for name in ("pa", "pb"):
        v = getattr(args, name)
        if not 0.0 < v <= 1.0:
            raise UsageError(f"tbsm eval: {name} must be in (0, 1], not {v}")
    params, _ = _load_params(args.params)
    _check_engine(args.engine)
    try:
        with api.Work(args.engine) as w:
            ka, kb = api.k_fcls_from_ps(args.pa, args.pb, params, w)
            impact, kdag, oa, ob = api.two_objectives(ka, kb, params, w)
    except TbsmError as err:
        return _model_failure("tbsm eval", err)
    result = {"pa": args.pa, "pb": args.pb, "ka": ka, "kb": kb, "impact": impact,
              "kdag": kdag, "omega_a": oa, "omega_b": ob}
    if args.json:
        print(json.dumps(result))
    else:
        for k, v in result.items():
            print(f"{k:<8} {v:+.10f}")
    return 0


def main(argv=None) -> int:
    try:
        args = _parser().parse_args(argv)
        command = getattr(args, "run", None) or {"grid": _cmd_grid, "params": _cmd_params,
                                                 "eval": _cmd_eval}[args.command]
        return command(args)
    except UsageError as e:
        print(e, file=sys.stderr)
        return 2
    except ParamsError as e:
        print(f"tbsm: {e}", file=sys.stderr)
        return 2
    except (TbsmUnavailable, OSError) as e:
        print(f"tbsm: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("tbsm: cancelled, nothing written", file=sys.stderr)
        return 130
