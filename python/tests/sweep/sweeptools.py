"""Helpers of the sweep tests: the command in a subprocess, the processes
the tests start (all stopped by pid at the end), and stores compared file by
file."""
import os
import signal
import subprocess
import sys
import time

import tbsm

PY_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = PY_DIR + (os.pathsep + e["PYTHONPATH"] if e.get("PYTHONPATH") else "")
    e["TBSM_LIBRARY"] = tbsm.load().path
    return e


class Processes:
    """Every process a test starts, stopped by its pid when the test ends,
    together with any child it leaves behind (recorded while it ran)."""

    def __init__(self):
        self.pids = []

    def start(self, argv, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(argv, env=env(), text=True, **kw)
        self.pids.append(proc.pid)
        proc.argv = argv
        return proc

    def sweep(self, *args, **kw):
        return self.start([sys.executable, "-m", "tbsm", "sweep", *map(str, args)], **kw)

    def note(self, pids):
        self.pids.extend(pids)

    def stop_all(self):
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def children(pid):
    """Pids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def done_points(store):
    """Points in the completion record of a store being written (0 before
    it exists)."""
    import math
    from tbsm.sweep import store as store_mod
    attrs = store_mod.read_attrs(store)
    if attrs is None:
        return 0
    layout = store_mod.Expected.from_attrs(attrs)
    return sum(math.prod(s.stop - s.start for s in layout.chunk_slices(index))
               for index in store_mod.read_record(store))


def finish(proc, timeout=180):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def store_files(path):
    """Every file of a store, by relative path, with its bytes."""
    files = {}
    for folder, _, names in os.walk(path):
        for name in names:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, path)] = f.read()
    return files


def assert_same_store(a, b):
    """Every file of the two stores is the same, bit for bit, but the log
    of how each run was made (its cluster and options)."""
    from tbsm.sweep.store import RUNS
    fa, fb = store_files(a), store_files(b)
    fa.pop(RUNS, None), fb.pop(RUNS, None)
    assert sorted(fa) == sorted(fb)
    different = [name for name in fa if fa[name] != fb[name]]
    assert not different, f"files differ: {different[:5]}"
