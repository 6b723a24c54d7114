"""The subcommand `eval`: one pair of ps mapped to the thresholds, the price
impact, k-dagger and both objectives."""
from __future__ import annotations

from .._exits import UsageError
from .._json import dumps
from ..schema import Domain
from .options import add_record_options, add_work_options, float_arg, load_record, work_settings

# A bank's relative probability p: the ps-to-ks map needs 0 < p <= 1.
RELATIVE_PROBABILITY = Domain(0.0, 1.0, lo_closed=False)


def register(subparsers) -> None:
    """Adds `eval` to the command line."""
    e = subparsers.add_parser(
        "eval", help="evaluate one pair of ps",
        description="Maps (pa, pb) to the thresholds and evaluates the price impact, "
                    "k-dagger and both objectives, in the research setting unless asked "
                    "otherwise.")
    e.add_argument("pa", type=float_arg, help="bank A's relative probability, 0 < pa <= 1")
    e.add_argument("pb", type=float_arg, help="bank B's relative probability, 0 < pb <= 1")
    e.add_argument("-p", "--params", help="parameter file (default: the bundled baseline)")
    add_record_options(e)
    add_work_options(e)
    e.add_argument("--json", action="store_true",
                   help="print a JSON object (NaN and infinities as null)")
    e.set_defaults(run=cmd_eval)


def cmd_eval(args) -> int:
    from ..lowlevel import k_fcls_from_ps, two_objectives
    from ..work import Work
    for name in ("pa", "pb"):
        v = getattr(args, name)
        if not RELATIVE_PROBABILITY.holds(v):
            raise UsageError(f"tbsm eval: {name} must be in (0, 1], not {v}")
    params, _, notes = load_record(args, "tbsm eval", refuse=False)
    with Work(**work_settings(args, "tbsm eval")) as w:
        ka, kb = k_fcls_from_ps(args.pa, args.pb, params, w)
        impact, kdag, oa, ob = two_objectives(ka, kb, params, w)
    result = {"pa": args.pa, "pb": args.pb, "ka": ka, "kb": kb, "impact": impact,
              "kdag": kdag, "omega_a": oa, "omega_b": ob}
    if args.json:
        print(dumps({**result, **{k: v for k, v in notes.items() if v}}))
    else:
        for k, v in result.items():
            print(f"{k:<8} {v:+.10f}")
    return 0
