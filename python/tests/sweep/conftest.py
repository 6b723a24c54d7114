"""Fixtures of the sweep tests; the helpers are in sweeptools.py."""
import pytest

from sweeptools import Processes


def pytest_configure(config):
    config.addinivalue_line("markers", "cluster: starts Dask processes (seconds each)")


@pytest.fixture
def procs():
    """Starts processes; every one is stopped by its pid when the test ends."""
    p = Processes()
    try:
        yield p
    finally:
        p.stop_all()
