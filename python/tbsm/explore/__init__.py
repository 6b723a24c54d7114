"""The model in the browser: a local server and its page.

    tbsm explore [PARAMS] [--port P] [--no-browser]

The server binds 127.0.0.1 only and prints a URL with a random token; the
page has a control for every field (grouped by role, ranges and
descriptions from `tbsm.FIELDS`), n and the work area settings (the
research setting to start), and shows both objectives as heatmaps with the
best responses and equilibria, a table of the equilibria and a panel along
one field.  docs/explore.md describes it.  Tornado (Debian's
python3-tornado) is imported only when the server starts.
"""
from ..commands.explore import has_display

__all__ = ["has_display"]
