"""What every subcommand shares with the operating system: the exit map,
the signals that end a run, locks and staging folders."""
import errno
import os
import signal
import subprocess
import sys
import types

import pytest

import tbsm
from tbsm import _exits, _files, _signals, cli
from tbsm._lib import Report

PY_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _report(status=5):
    return Report("Failed computing objective function A", "tbsm", 12, status)


@pytest.mark.parametrize("error, status, lines", [
    (_exits.UsageError("tbsm grid: n must be from 2 to 10000, not 1"), 2,
     ["tbsm grid: n must be from 2 to 10000, not 1"]),
    (tbsm.ParamsError("missing field 'x'"), 2, ["tbsm grid: missing field 'x'"]),
    # An OSError that reaches the map came before the work: a refusal.
    (_files.FileError(errno.EACCES, "cannot write 'p.toml': Permission denied"), 2,
     ["tbsm grid: cannot write 'p.toml': Permission denied"]),
    (_exits.RunError("stopped: a task raised", "resume with: x"), 1,
     ["tbsm grid: stopped: a task raised", "resume with: x"]),
    (tbsm.TbsmError(5, [_report()], "tbsm_two_objectives"), 1,
     ["tbsm grid: the model failed with status 5 in tbsm_two_objectives",
      "  gsl error @ tbsm(12): Failed computing objective function A [5]"]),
    (KeyboardInterrupt(), 130, ["tbsm grid: cancelled, nothing written"]),
    (_signals.Terminated(signal.SIGTERM), 143, ["tbsm grid: stopped by SIGTERM, nothing written"]),
    (_exits.Stopped(signal.SIGHUP, "3 of 9 points are in the store", "resume with: y"), 129,
     ["tbsm grid: stopped by SIGHUP, 3 of 9 points are in the store", "resume with: y"]),
    (SystemExit(0), 0, []),
    (ModuleNotFoundError("No module named 'distributed'", name="distributed"), 2,
     [_exits.missing_module("distributed")]),
])
def test_one_map_from_what_a_subcommand_raises_to_its_status(capsys, error, status, lines):
    assert _exits.exit_status("tbsm grid", error) == status
    out, err = capsys.readouterr()
    assert out == "" and err.splitlines() == lines


def test_a_fault_of_the_package_keeps_its_traceback():
    with pytest.raises(ZeroDivisionError):
        _exits.exit_status("tbsm grid", ZeroDivisionError("a bug"))


@pytest.mark.parametrize("sig, status, said", [
    (signal.SIGINT, 130, "cancelled"),
    (signal.SIGTERM, 143, "stopped by SIGTERM"),
    (signal.SIGHUP, 129, "stopped by SIGHUP"),
])
def test_every_subcommand_runs_under_the_same_signal_handling(capsys, monkeypatch, sig, status,
                                                             said):
    """A subcommand registered like any other, whose run receives a signal:
    the dispatch turns it into the status and line, and puts the handlers
    back."""
    module = types.ModuleType("tbsm_test_subcommand")

    def register(subparsers):
        subparsers.add_parser("signalled").set_defaults(run=lambda args: signal.raise_signal(sig))

    module.register = register
    monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.setattr(cli, "SUBCOMMANDS", (*cli.SUBCOMMANDS, module.__name__))
    before = {s: signal.getsignal(s) for s in _signals.ENDING_SIGNALS}
    assert cli.main(["signalled"]) == status
    assert capsys.readouterr().err == f"tbsm signalled: {said}, nothing written\n"
    assert {s: signal.getsignal(s) for s in _signals.ENDING_SIGNALS} == before


def test_held_back_signals_reach_the_outer_block_and_then_their_handler():
    with pytest.raises(KeyboardInterrupt):
        with _signals.deferred_signals() as outer:
            with _signals.deferred_signals() as inner:
                signal.raise_signal(signal.SIGINT)
                assert inner == [signal.SIGINT] and outer == []
            assert outer == [signal.SIGINT]
    with _signals.deferred_signals() as pending:
        signal.raise_signal(signal.SIGINT)
        pending.clear()  # dealt with: nothing is raised
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_processes_started_for_a_run_ignore_the_signals_that_end_it():
    """They stop when the run tells them; the run itself gets a signal that
    came meanwhile, once the block is left."""
    show = ("import signal; print(*(signal.getsignal(s) is signal.SIG_IGN for s in "
            "(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)))")
    with _signals.ending_signals_raise(), _signals.deferred_signals() as pending:
        with _signals.children_ignore_ending_signals():
            child = subprocess.run([sys.executable, "-c", show], capture_output=True, text=True,
                                   timeout=60)
            os.kill(os.getpid(), signal.SIGTERM)
            assert pending == []
        assert pending == [signal.SIGTERM]
        pending.clear()
    assert child.stdout == "True True True\n"
    after = subprocess.run([sys.executable, "-c", show], capture_output=True, text=True,
                           timeout=60)
    assert after.stdout == "False False False\n"


def test_abandoned_staging_folders_go_and_live_ones_stay(tmp_path):
    live, dead, other = (_files.Staging(str(tmp_path), prefix)
                         for prefix in (".x.tbsm-new-", ".x.tbsm-old-", ".y.tbsm-new-"))
    names = {s: os.path.basename(s.path) for s in (live, dead, other)}
    finished = [os.path.join(tmp_path, names[dead])]
    dead.close(remove=False)  # as a killed run leaves it
    other.close(remove=False)  # dead too, but another store's
    _files.remove_abandoned(str(tmp_path), ".x.tbsm-", finish=finished.remove)
    assert finished == []
    assert sorted(os.listdir(tmp_path)) == sorted([names[live], names[other]])
    live.close()
    assert os.listdir(tmp_path) == [names[other]]


def test_a_file_is_replaced_whole_with_the_mode_a_new_file_gets(tmp_path):
    target = tmp_path / "p.toml"
    target.write_text("old")
    os.chmod(target, 0o600)
    old = os.umask(0o027)
    try:
        _files.atomic_write_text(target, "new")
        mode = os.stat(target).st_mode & 0o777
        assert _files.umask() == 0o027
    finally:
        os.umask(old)
    assert target.read_text() == "new" and mode == 0o640
    assert os.listdir(tmp_path) == ["p.toml"]  # no staging folder left


def test_an_atomic_write_flushes_the_file_and_then_the_rename(tmp_path, monkeypatch):
    """An atomic write ends in one commit: the content and then the folder
    (the rename) reach the disk before the call returns; a failed commit
    leaves the old file and no staging folder."""
    target = tmp_path / "p.toml"
    target.write_text("old")
    synced = []
    real = os.fsync

    def fsync(fd):
        synced.append(os.readlink(f"/proc/self/fd/{fd}"))
        real(fd)
    monkeypatch.setattr(os, "fsync", fsync)
    _files.atomic_write_text(target, "x = 1\n")
    assert target.read_text() == "x = 1\n" and os.listdir(tmp_path) == ["p.toml"]
    assert os.path.basename(synced[0]) == "p.toml" and synced[0] != str(target)
    assert synced[1:] == [str(tmp_path)]  # the rename, after the file
    monkeypatch.setattr(_files, "commit_file", lambda tmp, path: (_ for _ in ()).throw(
        OSError(28, "No space left on device")))
    with pytest.raises(OSError, match="No space left"):
        _files.atomic_write_text(target, "lost")
    assert target.read_text() == "x = 1\n" and os.listdir(tmp_path) == ["p.toml"]


def test_the_umask_is_read_without_being_set(monkeypatch):
    """Other threads create files meanwhile: setting it to read it back
    would give their files the wrong mode."""
    expected = os.umask(0o022)
    os.umask(expected)
    monkeypatch.setattr(os, "umask", lambda mask: pytest.fail("the umask was set"))
    assert _files.umask() == expected


def test_a_lock_is_refused_while_another_holds_it(tmp_path):
    path = str(tmp_path / "lock")
    held = _files.lock(path, create=True)
    try:
        assert _files.lock(path, blocking=False) is None
        with _files.locked(str(tmp_path)) as mine:  # the folder is another lock
            assert mine
    finally:
        os.close(held)
    again = _files.lock(path, blocking=False)
    assert again is not None
    os.close(again)


def _no_numpy(tmp_path):
    """A folder that, first on the path, makes numpy missing."""
    stub = tmp_path / "stub" / "numpy"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'numpy'\", "
                                      "name='numpy')\n")
    return str(tmp_path / "stub")


@pytest.mark.parametrize("interpreter, fix", [
    # Another interpreter first on PATH (pyenv's, a bare venv): use Debian's.
    ("venv", "run tbsm with /usr/bin/python3 (/usr/bin/python3 -m tbsm ...)"),
    # Debian's own without python3-numpy.
    ("system", "install it (Debian: apt install python3-numpy)"),
])
def test_an_interpreter_without_numpy_says_so_in_one_line(tmp_path, interpreter, fix):
    if not os.path.exists(_exits.SYSTEM_PYTHON):
        pytest.skip("needs Debian's /usr/bin/python3")
    path = [PY_DIR]
    if interpreter == "venv":
        subprocess.run([_exits.SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(tmp_path / "v")],
                       check=True, timeout=120)
        python = str(tmp_path / "v" / "bin" / "python3")
    else:
        python = _exits.SYSTEM_PYTHON
        path.insert(0, _no_numpy(tmp_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    r = subprocess.run([python, "-m", "tbsm", "grid", "-n", "3", "-o", str(tmp_path / "o")],
                       env=env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"tbsm: the Python module numpy is missing from {python}; {fix}\n"
    assert not (tmp_path / "o").exists()
    # Imported by a program of the user's, the package raises as Python does.
    r = subprocess.run([python, "-c", "import tbsm"], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1 and r.stderr.splitlines()[-1] == (
        f"ModuleNotFoundError: tbsm: the Python module numpy is missing from {python}; {fix}")
