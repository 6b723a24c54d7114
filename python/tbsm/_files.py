"""Small file-system helpers for atomic writes."""
from __future__ import annotations

import contextlib
import errno
import os
import signal
import tempfile
import threading
from typing import Iterator

# Signals that end a run; they are held back while the library runs (so a
# grid stops through its cancel path) and while a set of files is switched
# (so the switch completes or is rolled back first).
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class FileError(OSError):
    """An OSError whose message names the user's path and the reason, without "[Errno N]"."""

    def __str__(self) -> str:
        return str(self.strerror)


def umask() -> int:
    """The process's umask, read without changing it (other threads may be creating files)."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def fsync_path(path: str) -> None:
    """Flushes a file or a folder to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def atomic_write_text(path: str, text: str) -> None:
    """Writes `text` to `path` through a hidden file beside it and one rename.

    The destination holds either its old content or all of `text`.  Raises
    OSError naming `path` when its folder cannot be written or `path` is a
    folder.
    """
    if os.path.isdir(path):
        raise FileError(errno.EISDIR, f"'{path}' is a folder; give a file name")
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".tbsm-", dir=folder)
    except OSError as e:
        raise FileError(e.errno, f"cannot write '{path}': {e.strerror}") from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~umask())
        os.replace(tmp, path)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(e, OSError) and not isinstance(e, FileError):
            raise FileError(e.errno, f"cannot write '{path}': {e.strerror}") from None
        raise


@contextlib.contextmanager
def deferred_signals() -> Iterator[list[int]]:
    """Holds back ENDING_SIGNALS for the length of the block.

    Within the block, each of them whose handler is a Python function
    (Python's own for Ctrl-C included) is recorded in the list the block
    receives instead of being handled; on leaving, the previous handlers
    are put back and run once for each signal recorded, so Ctrl-C raises
    KeyboardInterrupt only then.  Python runs signal handlers on the main
    thread only, so elsewhere the block changes nothing.
    """
    pending: list[int] = []
    if threading.current_thread() is not threading.main_thread():
        yield pending
        return
    previous = {}
    for sig in ENDING_SIGNALS:
        handler = signal.getsignal(sig)
        if callable(handler):
            previous[sig] = handler
            signal.signal(sig, lambda signum, frame: pending.append(signum))
    try:
        yield pending
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        for sig in dict.fromkeys(pending):
            previous[sig](sig, None)
