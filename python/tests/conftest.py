import os
import signal
import sys

import pytest

# A test run started in the background of a non-interactive shell (nohup,
# `cmd &`) inherits SIGINT ignored, and so would every process it starts:
# the tests of Ctrl-C need Python's own handler, as at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
# nohup leaves SIGHUP ignored, and the command line keeps an ignored SIGHUP
# ignored (what nohup asks for): the tests of a hangup need the terminal's
# default disposition in the processes they start.
if signal.getsignal(signal.SIGHUP) is signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package without installing it

import tbsm  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
if not os.path.exists(os.path.join(REPO, "include", "tbsm.h")):
    REPO = None


@pytest.fixture(scope="session")
def lib():
    return tbsm.load()


@pytest.fixture
def base():
    return tbsm.Params.baseline()


@pytest.fixture
def work():
    with tbsm.Work() as w:
        yield w


@pytest.fixture
def reporting(lib):
    """Restores collected reports after a test that switches the mode."""
    yield lib
    lib.set_reporting("collect")


def source_line(relpath, text):
    """Line number of the first source line containing `text`, or None
    outside the repository."""
    if REPO is None:
        return None
    with open(os.path.join(REPO, relpath), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise AssertionError(f"{text!r} not found in {relpath}")
