"""The package's version, read from the one VERSION file of the repository.

The package build copies that file into the package as ``tbsm/VERSION``; run
from the source tree, the package reads the repository's top-level copy.
"""
from __future__ import annotations

import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def read_version() -> str:
    """The first line of the packaged VERSION, else of the repository's."""
    for path in (os.path.join(_HERE, "VERSION"),
                 os.path.join(os.path.dirname(os.path.dirname(_HERE)), "VERSION")):
        try:
            with open(path, encoding="ascii") as f:
                return f.readline().strip()
        except OSError:
            continue
    return "unknown"


__version__ = read_version()
