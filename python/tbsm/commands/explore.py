"""The `explore` subcommand: the explorer's server until a signal stops it.

Exit status (tbsm._exits): 0 stopped by Ctrl-C, SIGTERM or SIGHUP, a
server's normal end (running computations are cancelled, connections
closed); 2 bad input or a bad setup (a parameter file, a port that is
taken, tornado missing): one line naming the problem.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import sys
import threading
import webbrowser
from typing import Mapping

from .._exits import UsageError, server_stopped
from .._signals import deferred_signals
from .options import add_p_min_option, add_record_options, asked_p_min, int_arg, load_record

PROG = "tbsm explore"


def _port(text: str) -> int:
    value = int_arg(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port is from 0 to 65535, not {value}")
    return value


def register(subparsers) -> None:
    """Adds `explore` to the command line's subparsers."""
    e = subparsers.add_parser(
        "explore", help="explore the model in the browser (a local server)",
        description="Serves a page on 127.0.0.1 where every field of the record has a control "
                    "and both objectives, the best responses, the equilibria and a panel "
                    "along one field follow the controls. The printed URL carries a random "
                    "token; Ctrl-C stops the server. See docs/explore.md.")
    e.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file to start from, .toml or .json (default: the bundled "
                        "baseline)")
    add_record_options(e)
    add_p_min_option(e)
    e.add_argument("--port", type=_port, default=0,
                   help="port on 127.0.0.1 (default: a free one)")
    e.add_argument("--no-browser", action="store_true",
                   help="do not open a browser (it opens only where a display is)")
    e.set_defaults(run=cmd_explore)


def has_display(environ: Mapping[str, str] = os.environ, platform: str = sys.platform) -> bool:
    """Whether a graphical browser can be shown: always on macOS and Windows,
    elsewhere when DISPLAY (X11) or WAYLAND_DISPLAY is set.  Without one,
    webbrowser would start a text browser on the terminal the server prints to."""
    if platform == "darwin" or platform.startswith("win"):
        return True
    return bool(environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"))


def cmd_explore(args) -> int:
    from .._lib import load
    from ..explore import server  # without tornado: the exit map's line for a missing module
    start, _, _ = load_record(args, PROG)
    p_min = asked_p_min(args, PROG)
    load()
    try:
        sockets = server.listen(args.port)
    except OSError as e:
        raise UsageError(f"{PROG}: cannot listen on {server.HOST}:{args.port}: "
                         f"{e.strerror or e}") from None
    port = sockets[0].getsockname()[1]
    explorer = server.Explorer(start, argv=["tbsm", *args.argv],
                               **({} if p_min is None else {"p_min": p_min}))
    url = explorer.url(port)
    with asyncio.Runner() as runner:
        loop = runner.get_loop()
        stop = asyncio.Event()
        # From here on a signal ends the server (tbsm._exits): it wakes the
        # loop, which cancels the computations and closes the connections.
        with deferred_signals(notify=lambda signum: loop.call_soon_threadsafe(stop.set)) \
                as pending:
            print(f"{PROG}: serving on {url}", flush=True)
            print(f"{PROG}: Ctrl-C stops the server", file=sys.stderr, flush=True)
            if not args.no_browser and has_display():
                threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
            runner.run(server.serve(explorer, sockets, stop))
            signum = pending[0]
            pending.clear()
    return server_stopped(PROG, signum)
