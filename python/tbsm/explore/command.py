"""The `explore` subcommand: the explorer's server until Ctrl-C.

Exit status: 0 stopped by Ctrl-C, SIGTERM or SIGHUP (the server's normal
end: running computations are cancelled, connections closed); 2 bad input
or a bad setup (a parameter file, a port that is taken, tornado missing):
one line naming the problem.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
import threading
import webbrowser
from typing import Mapping

from ..cli import _int
from ..params import Params, ParamsError


def _port(text: str) -> int:
    value = _int(text)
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


def _fail(message: str) -> int:
    print(f"tbsm explore: {message}", file=sys.stderr)
    return 2


def cmd_explore(args) -> int:
    try:
        from . import server
    except ImportError as e:
        return _fail(f"the explorer needs tornado (Debian: python3-tornado): {e}")
    from .._lib import load
    try:
        start = Params.load(args.params) if args.params else Params.baseline()
        load()
    except ParamsError as e:
        return _fail(str(e))
    except OSError as e:
        return _fail(f"library: {e}")
    try:
        sockets = server.listen(args.port)
    except OSError as e:
        return _fail(f"cannot listen on {server.HOST}:{args.port}: {e.strerror or e}")
    port = sockets[0].getsockname()[1]
    explorer = server.Explorer(start, argv=["tbsm", "explore", *filter(None, [args.params])])
    url = explorer.url(port)
    print(f"tbsm explore: serving on {url}", flush=True)
    print("tbsm explore: Ctrl-C stops the server", file=sys.stderr, flush=True)
    if not args.no_browser and has_display():
        threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
    asyncio.run(_serve_until_signal(server, explorer, sockets))
    print("tbsm explore: stopped", file=sys.stderr, flush=True)
    return 0


async def _serve_until_signal(server, explorer, sockets) -> None:
    stop = asyncio.Event()
    if threading.current_thread() is threading.main_thread():
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            loop.add_signal_handler(sig, stop.set)
    await server.serve(explorer, sockets, stop)
