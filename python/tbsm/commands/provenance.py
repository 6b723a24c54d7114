"""The subcommand `provenance`: how an output was made, read from the output
itself (`tbsm.provenance.read`), and the command line that makes it again."""
from __future__ import annotations

import os
import shlex

from .._exits import RunError, UsageError

PROG = "tbsm provenance"


def register(subparsers) -> None:
    """Adds `provenance` to the command line."""
    p = subparsers.add_parser(
        "provenance", help="print how an output was made",
        description="Prints the provenance record an output carries: a grid's folder, its "
                    "metadata.json or omega.npz, an equilibria or along JSON, a regime "
                    "diagram, a table, a figure (PNG, PDF, SVG), a sweep store or a download "
                    "from the explorer.  It names the parameter values and their file, the "
                    "work settings, the library's file, digest and source commit, the "
                    "package and the versions of the Python stack, and the command line.")
    p.add_argument("path", metavar="FILE_OR_STORE", help="the output to read")
    p.add_argument("--json", action="store_true", help="print the whole record as JSON")
    p.add_argument("--command", action="store_true", dest="again",
                   help="print only the command line that makes the output again")
    p.add_argument("--params", metavar="FILE",
                   help="with --command: write the recorded parameter values to FILE (.json) "
                        "and name it in the command instead of the recorded file")
    p.set_defaults(run=run)


def _rerun(record: dict, params: str | None) -> list[str]:
    from .. import provenance
    if params is not None:
        if not params.endswith(".json"):
            raise UsageError(f"{PROG}: --params writes JSON: give a file ending in .json")
        if os.path.lexists(params) and not _holds(params, provenance.params_text(record)):
            # Most likely the parameter file the record names, changed since:
            # replacing it would lose the values it holds now.
            raise UsageError(f"{PROG}: '{params}' exists and holds other values; give a new "
                             f"file name for the recorded ones")
        try:
            provenance.write_params(record, params)
        except OSError as e:
            raise RunError(f"cannot write '{params}': {e.strerror or e}") from None
    try:
        return provenance.rerun_argv(record, params)
    except ValueError as e:
        raise RunError(f"{e} (--params FILE)") from None


def _holds(path: str, text: str) -> bool:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read() == text
    except (OSError, UnicodeDecodeError):
        return False


def run(args) -> int:
    from .. import provenance
    from .._lib import load
    if args.params is not None and not args.again:
        raise UsageError(f"{PROG}: --params goes with --command")
    if not os.path.exists(args.path):
        raise UsageError(f"{PROG}: '{args.path}' does not exist")
    try:
        record = provenance.read(args.path)
    except provenance.NoProvenance as e:
        raise RunError(f"{e}") from None
    except OSError as e:
        raise RunError(f"cannot read '{args.path}': {e.strerror or e}") from None
    if args.again:
        print(shlex.join(_rerun(record, args.params)))
        return 0
    if args.json:
        print(provenance.to_json(record))
        return 0
    for line in provenance.summary(record):
        print(line)
    recorded = (record.get("library") or {}).get("sha256")
    try:
        now = provenance.library_info(load())
    except OSError:
        now = None
    if now is None:
        print("this library: none found")
    elif now["sha256"] == recorded:
        print(f"this library: the same file as recorded ({now['path']})")
    else:
        print(f"this library: another build ({now['version']}, commit {now['source_commit']}, "
              f"{now['path']}): results may differ in the last digits")
    again = (shlex.join(_rerun(record, None)) if _can_rerun(record) else
             "(the parameter file is gone or changed: --command --params FILE)")
    cwd = record.get("cwd")
    if _can_rerun(record) and cwd and os.path.realpath(cwd) != os.path.realpath(os.getcwd()):
        # Its relative paths (the output folder, the parameter file) are the
        # recorded folder's.
        again = f"cd {shlex.quote(cwd)} && {again}"
    print(f"again: {again}")
    return 0


def _can_rerun(record: dict) -> bool:
    from .. import provenance
    try:
        provenance.rerun_argv(record)
        return True
    except ValueError:
        return False
