"""The package's one home for file-system concerns: locks, the umask,
staging, atomic writes (each ends in `commit_file`: flushed, renamed, the
rename flushed).

Every output of the package (a grid's folder, a sweep store, a figure, a
parameter file) comes into being the same way: it is laid out in a
`Staging` folder beside its destination, named with a prefix of its own,
and renamed into place.  A staging folder is locked (flock) for as long as
the run that made it holds it, so a later run tells a dead run's folder
(unlocked) from a live one's and removes it (`remove_abandoned`), finishing
first what the dead run began where the caller knows how.  Creating a
staging folder and looking for abandoned ones happen under a lock on the
folder that holds them, so no run takes another's new folder for a dead
one's.
"""
from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import secrets
import shutil
import stat
import tempfile
from typing import Callable, Iterator


class FileError(OSError):
    """An OSError whose message names the user's path and the reason, without "[Errno N]"."""

    def __str__(self) -> str:
        return str(self.strerror)


# --------------------------------------------------------------------------
# Permissions
# --------------------------------------------------------------------------
def umask() -> int:
    """The process's umask, read without changing it.

    Other threads (a Dask client's, the library's) may be creating files at
    the same moment: setting the umask to read it back would give their
    files the wrong permissions.  Linux shows it in /proc/self/status.
    """
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)  # no /proc: the only other way to read it
    os.umask(mask)
    return mask


def file_mode() -> int:
    """The mode a file created with open() would have: 0o666 less the umask."""
    return 0o666 & ~umask()


def folder_mode() -> int:
    """The mode a folder created with mkdir() would have: 0o777 less the umask."""
    return 0o777 & ~umask()


def fsync_path(path: str) -> None:
    """Flushes a file or a folder to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def commit_file(tmp: str, path: str) -> None:
    """The one last step of every atomic write: `tmp`, written completely,
    gets the mode a new file would have, is flushed to the disk, renamed to
    `path` and the rename flushed with the folder, so that after a crash
    `path` holds its old content or all of the new, never a part."""
    os.chmod(tmp, file_mode())
    fsync_path(tmp)
    os.replace(tmp, path)
    fsync_path(os.path.dirname(os.path.abspath(path)))


# --------------------------------------------------------------------------
# Locks
# --------------------------------------------------------------------------
def lock(path: str, *, blocking: bool = True, create: bool = False) -> int | None:
    """Takes an exclusive flock on `path` and returns the descriptor that holds it.

    Parameters
    ----------
    path : str
        A folder, or a file (created with `create`).
    blocking : bool
        Wait for another holder to let go; otherwise return None at once
        when another holds the lock.
    create : bool
        Create `path` as an empty file if it is missing.

    Returns
    -------
    int or None
        The descriptor: closing it releases the lock, and so does the end
        of the process, however it ends.

    Notes
    -----
    flock locks belong to an open file: a second `lock` of the same path
    waits even in the same process.
    """
    if create:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, file_mode())
    else:
        fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if os.path.isdir(path) else 0))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextlib.contextmanager
def locked(path: str, *, blocking: bool = True) -> Iterator[bool]:
    """`lock` for the length of the block; yields False (never blocking)
    when another holds the lock."""
    fd = lock(path, blocking=blocking)
    try:
        yield fd is not None
    finally:
        if fd is not None:
            os.close(fd)


# --------------------------------------------------------------------------
# Staging
# --------------------------------------------------------------------------
class Staging:
    """A locked, hidden folder in `parent` in which a result is laid out.

    Parameters
    ----------
    parent : str
        The folder that holds the staging folder: the destination's folder
        (or the destination itself), so that the final renames stay on one
        file system.
    prefix : str
        The start of its name, one per kind of result; `remove_abandoned`
        looks for this prefix.

    Attributes
    ----------
    path : str
        The staging folder, with the mode a new folder would have.

    Notes
    -----
    The lock holds until `close`: ``close()`` removes the folder with what
    is left in it, ``close(remove=False)`` keeps it (its content has been
    renamed into place, or the folder itself has).
    """

    def __init__(self, parent: str, prefix: str):
        with locked(parent):  # see the module's note
            path = tempfile.mkdtemp(prefix=prefix, dir=parent)
            try:
                os.chmod(path, folder_mode())
                self._fd = lock(path)
            except BaseException:
                shutil.rmtree(path, ignore_errors=True)
                raise
        self.path = path

    def close(self, remove: bool = True) -> None:
        """Releases the lock; removes the folder unless `remove` is false. Idempotent."""
        if remove and self.path is not None:
            shutil.rmtree(self.path, ignore_errors=True)
        self.path = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> "Staging":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def remove_abandoned(parent: str, prefix: str,
                     finish: Callable[[str], None] | None = None,
                     owned: Callable[[str], bool] | None = None) -> None:
    """Removes the staging folders named `prefix`... in `parent` whose runs have died.

    A folder is abandoned when no process holds its lock.  `finish`, when
    given, is called with each abandoned folder (locked) before it goes,
    to complete what the dead run began.  `owned`, when given, says whether
    a folder of that name is one a run made (what it holds tells), so that
    a user's folder that happens to have such a name stays.

    A run removes its own staging folder without the lock on `parent`, so
    a folder seen in the scan may be gone when its lock is tried: that run
    has ended and left nothing to finish.
    """
    with locked(parent):
        for entry in os.scandir(parent):
            if not (entry.name.startswith(prefix) and entry.is_dir(follow_symlinks=False)):
                continue
            try:
                fd = lock(entry.path, blocking=False)
            except FileNotFoundError:
                continue  # removed by its run since the scan
            if fd is None:
                continue  # a live run's
            if owned is not None and not owned(entry.path):
                os.close(fd)
                continue  # not a run's at all
            try:
                if finish is not None:
                    finish(entry.path)
                shutil.rmtree(entry.path, ignore_errors=True)
            finally:
                os.close(fd)


def check_writable(folder: str, prefix: str = ".tbsm-probe-") -> None:
    """Makes and removes a staging folder in `folder`: a folder that cannot
    take a result is found before the work that would fill it (OSError)."""
    Staging(folder, prefix).close()


# --------------------------------------------------------------------------
# Folders
# --------------------------------------------------------------------------
def make_folders(path: str) -> list[str]:
    """Creates `path` with its missing parents; returns the folders created,
    outermost first, for `remove_folders` to take back.  A folder another
    run makes meanwhile is not counted as ours."""
    missing, p = [], os.path.abspath(path)
    while not os.path.lexists(p):
        missing.append(p)
        p = os.path.dirname(p)
    created: list[str] = []
    try:
        for d in reversed(missing):
            try:
                os.mkdir(d)
            except FileExistsError:
                if not os.path.isdir(d):
                    raise
                continue
            created.append(d)
    except OSError:
        remove_folders(created)
        raise
    return created


def remove_folders(created: list[str]) -> None:
    """Removes the folders `make_folders` created, innermost first, as far
    as they are still empty."""
    for d in reversed(created):
        with contextlib.suppress(OSError):
            os.rmdir(d)


# --------------------------------------------------------------------------
# Single files
# --------------------------------------------------------------------------
def read_capped(path: str | os.PathLike, limit: int) -> bytes:
    """The bytes of a small input file: a regular file or a pipe, read up to `limit` bytes.

    Raises
    ------
    FileError
        `path` cannot be read, is a device or a folder ("not a regular
        file"), or holds more than `limit` bytes ("longer than ...").
    """
    try:
        mode = os.stat(path).st_mode
        if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
            raise FileError(errno.EINVAL, "not a regular file")
        with open(path, "rb") as f:
            raw = f.read(limit + 1)
    except FileError:
        raise
    except OSError as e:
        raise FileError(e.errno, e.strerror or str(e)) from None
    if len(raw) > limit:
        size = f"{limit >> 20} MiB" if limit >= 1 << 20 else f"{limit} bytes"
        raise FileError(errno.EFBIG, f"longer than {size}")
    return raw


WRITE_PREFIX = ".tbsm-write-"


def replace_file(path: str | os.PathLike, write: Callable[[str], None]) -> None:
    """Writes a file through a staging folder beside it and one rename.

    `write(tmp)` writes the complete content to the file name `tmp`; the
    file is then flushed, given the mode a new file would have and renamed
    to `path`, which holds either its old content or all of the new.
    Raises FileError naming `path` when its folder cannot be written or
    `path` is a folder.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise FileError(errno.EISDIR, f"'{path}' is a folder; give a file name")
    folder = os.path.dirname(os.path.abspath(path))
    try:
        remove_abandoned(folder, WRITE_PREFIX)
        staging = Staging(folder, WRITE_PREFIX)
    except OSError as e:
        raise FileError(e.errno, f"cannot write '{path}': {e.strerror}") from None
    try:
        tmp = os.path.join(staging.path, os.path.basename(path))
        write(tmp)
        commit_file(tmp, path)
    except OSError as e:
        if isinstance(e, FileError):
            raise
        raise FileError(e.errno, f"cannot write '{path}': {e.strerror}") from None
    finally:
        staging.close()


def write_atomic(path: str | os.PathLike, data: bytes, *, tmp_dir: str | None = None,
                 fsync: bool = True) -> None:
    """Writes `data` to `path` in one rename, for writers that make many
    files (a store's chunks) where a staging folder each would cost too much.

    The bytes go to a new file of a unique name (O_EXCL: never a file that
    exists) in `tmp_dir`, a folder of the caller's own on the same file
    system (default: `path`'s folder); with `fsync` the file ends in
    `commit_file` (flushed, renamed, the rename flushed), without it in a
    bare rename (for files whose loss a checksum finds).  On any failure
    the temporary file is removed and `path` keeps its old content.
    """
    path = os.fspath(path)
    folder = tmp_dir if tmp_dir is not None else os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, f"{WRITE_PREFIX}{os.path.basename(path)}."
                               f"{os.getpid()}.{secrets.token_hex(6)}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, file_mode())
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        if fsync:
            commit_file(tmp, path)
        else:
            os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


class FileSet:
    """The files of one result, laid out in a `Staging` folder inside their
    folder and moved into place together by `commit`: a failure while any
    of them is written (a full disk) leaves the folder as it was, never a
    new figure beside an earlier run's record.

    Use as a context manager: `stage` names each file (in the order of the
    renames: the record last) and gives the path to write it to; `commit`
    renames them into place and removes the names of `remove` (an earlier
    run's files that would no longer show this one); leaving the block
    removes the staging folder with whatever was not committed.
    """

    def __init__(self, folder: str | os.PathLike):
        self.shown = os.fspath(folder)  # the paths `commit` returns are in its words
        self.folder = os.path.abspath(self.shown)
        remove_abandoned(self.folder, WRITE_PREFIX)
        self._staging = Staging(self.folder, WRITE_PREFIX)
        self.names: list[str] = []

    @property
    def path(self) -> str:
        """The staging folder (a writer that names its files itself writes
        there, each name given to `stage`)."""
        return self._staging.path

    def stage(self, name: str) -> str:
        """The staging path to write the file `name` to."""
        if name not in self.names:
            self.names.append(name)
        return os.path.join(self._staging.path, name)

    def write_text(self, name: str, text: str) -> None:
        with open(self.stage(name), "w", encoding="utf-8") as f:
            f.write(text)

    def commit(self, remove=()) -> list[str]:
        """Renames every staged file into place (each flushed first), then
        removes `remove`; returns the paths."""
        paths = []
        for name in self.names:
            tmp, path = os.path.join(self._staging.path, name), os.path.join(self.folder, name)
            if os.path.isdir(path):
                raise FileError(errno.EISDIR, f"'{path}' is a folder; the result writes a "
                                f"file of that name")
            os.chmod(tmp, file_mode())
            fsync_path(tmp)
        for name in self.names:
            path = os.path.join(self.folder, name)
            os.replace(os.path.join(self._staging.path, name), path)
            paths.append(os.path.join(self.shown, name))
        for name in remove:
            if name not in self.names:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(self.folder, name))
        fsync_path(self.folder)
        return paths

    def __enter__(self) -> "FileSet":
        return self

    def __exit__(self, *exc) -> None:
        self._staging.close()


def atomic_write_text(path: str | os.PathLike, text: str) -> None:
    """Writes `text` (UTF-8) to `path` with `replace_file`."""
    def write(tmp: str) -> None:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
    replace_file(path, write)
