"""The options the subcommands share: typed values, the work area settings
and the parameter file, the progress bar of a long computation, and the
output folder made before any work."""
from __future__ import annotations

import argparse
import sys

from .. import _stderr
from .._exits import UsageError
from .. import schema
from ..schema import ENGINES, SEARCHES
from ..params import Params


def int_arg(text: str) -> int:
    """An integer option's value."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: '{text}'") from None


def int_arg_at_least(low: int):
    """The type of an integer option whose value is at least `low`."""
    def parse(text: str) -> int:
        value = int_arg(text)
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, not {value}")
        return value
    return parse


def float_arg(text: str) -> float:
    """A number option's value."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None


def tolerance_arg(text: str) -> float:
    """A tolerance: positive and finite (`tbsm.schema.tolerance`)."""
    try:
        return schema.tolerance(float_arg(text), "a tolerance")
    except schema.Invalid as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_work_options(parser: argparse.ArgumentParser) -> None:
    """The work area settings of a subcommand that computes: the research
    setting by default, the library's own defaults on request, and each
    setting on its own."""
    from ..work import ANALYSIS, LIBRARY_DEFAULTS
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--analysis", action="store_true",
                       help=f"the research setting, the default: --engine "
                            f"{ANALYSIS['engine']} --search {ANALYSIS['search']} --tol "
                            f"{ANALYSIS['epsabs']:g} (exact integrals, the fast search, "
                            f"objectives within about 1e-11)")
    which.add_argument("--library-defaults", action="store_true",
                       help=f"the library's own defaults: --engine "
                            f"{LIBRARY_DEFAULTS['engine']} --search "
                            f"{LIBRARY_DEFAULTS['search']} --tol "
                            f"{LIBRARY_DEFAULTS['epsabs']:g}, the results of earlier "
                            f"versions bit for bit (objectives up to about 2e-3 off)")
    parser.add_argument("--engine", choices=sorted(ENGINES), default=None,
                        help=f"integration engine of every work area (default: "
                             f"{ANALYSIS['engine']})")
    parser.add_argument("--search", choices=sorted(SEARCHES), default=None,
                        help=f"period-2 threshold search of every work area (default: "
                             f"{ANALYSIS['search']})")
    parser.add_argument("--tol", type=tolerance_arg, default=None, metavar="TOL",
                        help=f"epsabs and epsrel of every work area (default: "
                             f"{ANALYSIS['epsabs']:g})")
    add_p_min_option(parser)


# --------------------------------------------------------------------------
# The game's range: --p-min VALUE, or --set p_min=VALUE beside the fields
# --------------------------------------------------------------------------
def p_min_arg(text: str) -> float:
    """The lower end of the game's range (`tbsm.schema.P_MIN_SMALLEST` to
    `tbsm.schema.P_MIN_DEFAULT`)."""
    try:
        return schema.SETTINGS_BY_NAME["p_min"].check(float_arg(text))
    except schema.Invalid as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_p_min_option(parser: argparse.ArgumentParser) -> None:
    """--p-min VALUE: the lower end of the game's range [p_min, 1]."""
    parser.add_argument("--p-min", type=p_min_arg, default=None, metavar="P", dest="p_min",
                        help=f"lower end of the game's range [P, 1] of both banks' p "
                             f"(best responses, equilibria, branches, statics, the planner), "
                             f"{schema.P_MIN_SMALLEST:g} to {schema.P_MIN_DEFAULT:g} (default "
                             f"{schema.P_MIN_DEFAULT:g}, the grid's lower end); also "
                             f"--set p_min=P; recorded with the work settings")


def asked_p_min(args: argparse.Namespace, prog: str) -> float | None:
    """The p_min that --p-min or --set p_min=VALUE asks for (None: neither;
    UsageError for a value out of range or two that differ)."""
    asked = getattr(args, "p_min", None)
    for item in getattr(args, "set_fields", None) or []:
        field, sep, text = item.partition("=")
        if field.strip() != "p_min" or not sep:
            continue
        try:
            value = p_min_arg(text.strip())
        except argparse.ArgumentTypeError as e:
            raise UsageError(f"{prog}: --set p_min: {e}") from None
        if asked is not None and value != asked:
            raise UsageError(f"{prog}: p_min given twice ({asked:g} and {value:g})")
        asked = value
    return asked


def work_settings(args: argparse.Namespace, prog: str) -> dict:
    """The settings the options of `add_work_options` ask for, as keyword
    arguments of `tbsm.Work`: the research setting with the settings given
    on their own, or exactly the setting --analysis or --library-defaults
    names."""
    from ..work import ANALYSIS, LIBRARY_DEFAULTS
    asked = {"engine": args.engine, "search": args.search, "epsabs": args.tol,
             "epsrel": args.tol}
    given = {k: v for k, v in asked.items() if v is not None}
    # The game's range goes with either setting.
    p_min = asked_p_min(args, prog)
    game_range = {} if p_min is None else {"p_min": p_min}
    for flag, setting in (("analysis", ANALYSIS), ("library_defaults", LIBRARY_DEFAULTS)):
        if getattr(args, flag):
            clash = [k for k in ("engine", "search", "epsabs") if k in given
                     and given[k] != setting[k]]
            if clash:
                option = "tol" if clash[0] == "epsabs" else clash[0]
                raise UsageError(f"{prog}: --{flag.replace('_', '-')} sets --{option} itself")
            return {**setting, **game_range}
    return {**ANALYSIS, **given, **game_range}


def load_params(path: str | None) -> tuple[Params, str]:
    """The parameter file named, or the bundled baseline; with where it came from."""
    return (Params.load(path), path) if path else (Params.baseline(), "baseline parameters")


def add_record_options(parser: argparse.ArgumentParser) -> None:
    """--set FIELD=VALUE, repeatable: fields of the record replaced after it
    is read."""
    parser.add_argument("--set", action="append", default=[], metavar="FIELD=VALUE",
                        dest="set_fields",
                        help="replace one field of the record (repeatable), e.g. --set "
                             "price_slope=2.2; the values are recorded in the outputs (--set "
                             "p_min=P sets the game's range, as --p-min)")


def load_record(args: argparse.Namespace, prog: str,
                refuse: bool = True) -> tuple[Params, str, dict]:
    """The record a subcommand computes with: the parameter file (or the
    baseline), the --set values over it, then the record's checks
    (`tbsm.schema.record_checks`, the fields' ranges of docs/parameters.md).

    Returns (params, source, notes); notes is ``{"set": {field: value},
    "warnings": [...]}`` for the outputs' metadata.  A record the formulas
    cannot evaluate is refused (UsageError, one line naming the field and
    its range); one outside the documented ranges where they still evaluate
    gets one warning line on stderr per field.
    """
    from ..params import FIELD_NAMES
    params, source = load_params(getattr(args, "params", None))
    changed: dict[str, float] = {}
    for item in getattr(args, "set_fields", None) or []:
        field, sep, text = item.partition("=")
        field = field.strip()
        if field == "p_min" and sep:
            continue  # a work setting, beside the fields (asked_p_min)
        if not sep or field not in FIELD_NAMES:
            raise UsageError(f"{prog}: --set needs FIELD=VALUE with a field of the record "
                             f"(tbsm params --fields lists them), not '{item}'")
        try:
            changed[field] = float_arg(text.strip())
        except argparse.ArgumentTypeError as e:
            raise UsageError(f"{prog}: --set {field}: {e}") from None
    if changed:
        params = params.replace(**changed)
        source = f"{source} with " + ", ".join(f"{k}={v:g}" for k, v in changed.items())
    refused, warned = schema.record_checks(params.as_dict())
    if refused and refuse:
        v = refused[0]
        raise UsageError(f"{prog}: {v['field']} = {v['value']:g} is outside the range the "
                         f"formulas need: {v['range']}")
    warnings = []
    for v in refused:
        text = f"{v['field']} = {v['value']:g} is outside the range the formulas need: {v['range']}"
        print(f"{prog}: warning: {text}", file=sys.stderr)
        warnings.append({"field": v["field"], "range": v["range"], "value": v["value"],
                         "warning": text})
    for v in warned:
        text = (f"{v['field']} = {v['value']:g} is outside its documented range "
                f"({v['range']}): the formulas evaluate, but docs/parameters.md says what "
                f"the results mean there")
        print(f"{prog}: warning: {text}", file=sys.stderr)
        warnings.append({"field": v["field"], "range": v["range"], "value": v["value"],
                         "warning": text})
    return params, source, {"set": changed, "warnings": warnings}


def progress_bar(total: int, quiet: bool, unit: str, desc: str, **kw):
    """A tqdm progress bar on a terminal's stderr, else None."""
    if quiet or not _stderr.isatty():  # the terminal behind the debug-line filter
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, file=sys.stderr, unit=unit, desc=desc, dynamic_ncols=True, **kw)


def prepare_folder(folder: str, prog: str) -> list[str]:
    """Creates an output folder (with missing parents) and proves it can take
    the outputs, before any work; returns the folders it created (for
    `tbsm._files.remove_folders` when nothing gets written).  UsageError,
    prefixed with `prog`, when it cannot."""
    import os
    from .._files import check_writable, make_folders, remove_folders
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise UsageError(f"{prog}: '{folder}' exists and is not a folder")
    created: list[str] = []
    try:
        created = make_folders(folder)
        check_writable(folder)
    except OSError as e:
        remove_folders(created)
        raise UsageError(f"{prog}: cannot write in '{folder}': {e.strerror or e}") from None
    return created


def add_table_option(parser: argparse.ArgumentParser, what: str,
                     into: str | None = None) -> None:
    """--table csv|latex|md: `what` as a table (tbsm.tables), to stdout, or
    into the output folder with -o; `into`, for a command that always
    writes a folder: the file it writes there instead."""
    from ..tables import FORMATS
    kinds = (f"{', '.join(FORMATS)}: CSV with a units row, LaTeX in booktabs form, Markdown; "
             f"the provenance as a comment")
    where = ("instead of the summary, or with -o write it into DIR" if into is None else
             f"into the output folder as {into}, with the summary printed")
    parser.add_argument("--table", choices=FORMATS, default=None, metavar="FORMAT",
                        help=f"{'print' if into is None else 'write'} {what} as a table "
                             f"({kinds}) {where} (docs/outputs.md)")


def write_table(table, fmt: str, folder: str | None, stem: str) -> str | None:
    """The table in `fmt` to stdout (folder None) or into `folder` as
    STEM.csv, .tex or .md, replaced in one rename; returns the path written."""
    import os
    from .._files import atomic_write_text
    from ..tables import EXTENSIONS
    text = table.render(fmt)
    if folder is None:
        sys.stdout.write(text)
        return None
    path = os.path.join(folder, stem + EXTENSIONS[fmt])
    atomic_write_text(path, text)
    return path
def add_format_option(parser: argparse.ArgumentParser, default: str = "png") -> None:
    """--format pdf,svg,png: the formats of a command's figures, a comma
    list (`tbsm.figstyle.parse_formats`), checked when the command line is
    read."""
    from ..figstyle import FORMATS

    def formats(text: str) -> tuple[str, ...]:
        from ..figstyle import FormatError, parse_formats
        try:
            return parse_formats(text)
        except FormatError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    parser.add_argument("--format", type=formats, default=formats(default), metavar="F,...",
                        dest="formats", action=_FormatsGiven,
                        help=f"the figures' formats, a comma list of {', '.join(FORMATS)} "
                             f"(default {default}); each written in one rename with the rest")
    parser.set_defaults(formats_given=False)


class _FormatsGiven(argparse.Action):
    """--format's value, and ``formats_given``: the caller named formats."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.formats_given = True


def refuse_unused_formats(args, prog: str, writes: bool, how: str) -> None:
    """UsageError when --format was given to a run that writes no figure
    (`writes` False): the formats asked for would silently be none; `how`
    says what writes one."""
    if getattr(args, "formats_given", False) and not writes:
        raise UsageError(f"{prog}: --format names the formats of the figures {how}; this "
                         f"run writes none")
