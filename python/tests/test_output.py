"""Output folders: checked before the computation, switched as one set,
never a mix of two runs, nothing left behind."""
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import pytest

import tbsm
from tbsm import _files, cli, output

PY_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def snapshot(folder):
    """Every entry of a folder with its bytes (folders as None)."""
    return {n: (None if os.path.isdir(os.path.join(folder, n))
                else open(os.path.join(folder, n), "rb").read())
            for n in sorted(os.listdir(folder))}


@pytest.fixture(scope="module")
def first_run(tmp_path_factory):
    """A complete n = 3 run, picture included."""
    out = tmp_path_factory.mktemp("first") / "out"
    assert cli.main(["grid", "-n", "3", "-o", str(out), "-q"]) == 0
    return out


@pytest.fixture
def old_set(tmp_path, first_run):
    """A folder holding a complete earlier run and a file of the user's."""
    out = tmp_path / "out"
    shutil.copytree(first_run, out)
    (out / "notes.txt").write_text("mine")
    return out


def test_staging_is_inside_the_destination_and_created_folders_go(tmp_path):
    """Inside the destination the final renames cannot cross a file system
    (a mount point) or a permission boundary (an unwritable parent)."""
    folder = output.OutputFolder(tmp_path / "a" / "b")
    folder.prepare()
    assert os.path.dirname(folder.staging) == folder.path == str(tmp_path / "a" / "b")
    folder.discard()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fail_at", [1, 4, 9])
def test_a_failed_switch_leaves_the_old_set(old_set, capsys, monkeypatch, fail_at):
    """The n-th rename of the switch fails (moving the old set aside, or the
    new one in): the folder keeps exactly its old files."""
    before = snapshot(old_set)
    real_rename, calls = os.rename, []

    def rename(src, dst):
        calls.append(src)
        if len(calls) == fail_at:
            raise OSError(errno.EIO, "Input/output error")
        real_rename(src, dst)

    monkeypatch.setattr(os, "rename", rename)
    code, out, err = run(capsys, "grid", "-n", 4, "-o", old_set, "-q", "--no-plot")
    assert code == 1 and out == ""
    assert err == (f"tbsm grid: output folder '{old_set}': cannot switch to the new outputs "
                   f"(the folder keeps its earlier files): Input/output error\n")
    assert snapshot(old_set) == before


def test_a_failure_while_writing_leaves_the_old_set(old_set, capsys, monkeypatch):
    before = snapshot(old_set)

    def full(*args, **kw):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(output, "write_figures", full)
    code, _, err = run(capsys, "grid", "-n", 4, "-o", old_set, "-q")
    assert code == 1
    assert err == (f"tbsm grid: output folder '{old_set}': cannot write the outputs: "
                   f"No space left on device\n")
    assert snapshot(old_set) == before


def test_sighup_while_writing_removes_the_staging_folder(old_set, capsys, monkeypatch):
    before = snapshot(old_set)
    real = output.write_figures

    def hangup(*args, **kw):
        real(*args, **kw)
        os.kill(os.getpid(), signal.SIGHUP)

    monkeypatch.setattr(output, "write_figures", hangup)
    code, _, err = run(capsys, "grid", "-n", 4, "-o", old_set, "-q")
    assert code == 129 and err == "tbsm grid: stopped by SIGHUP, nothing written\n"
    assert snapshot(old_set) == before


def test_a_new_run_replaces_the_whole_set(old_set, capsys):
    """--no-plot after a run with the picture: the old omega.png goes with the
    rest of the old set; the user's own file stays."""
    assert run(capsys, "grid", "-n", 4, "-o", old_set, "-q", "--no-plot")[0] == 0
    assert set(os.listdir(old_set)) == set(output.OUTPUTS) - set(output.FIGURES) | {"notes.txt"}
    saved = tbsm.read_grid(old_set)
    assert saved.data.n == 4 and set(saved.metadata["files"]) == set(output.OUTPUTS) - {
        *output.FIGURES, output.METADATA}


@pytest.mark.parametrize("argv, message", [
    (lambda t: ["grid", t / "in" / "params.toml", "-o", t / "in"],
     "the grid writes its own params.toml there, which would replace the input"),
    (lambda t: ["grid", "-o", ""], "the output folder is an empty name"),
    (lambda t: ["grid", "-o", t / "in" / "params.toml"], "exists and is not a folder"),
    (lambda t: ["grid", "-o", t / "in" / "x" / "y" / "z", "--serial", "-j", "2"],
     "not allowed with argument"),
    (lambda t: ["params", "-o", ""], "-o needs a file name"),
    (lambda t: ["params", "-o", t / "in"], "must end in .toml or .json"),
    (lambda t: ["params", "-o", t / "in.toml" / ""], "is a folder"),
])
def test_unusable_destinations_exit_2_before_any_work(tmp_path, capsys, monkeypatch, argv,
                                                      message):
    (tmp_path / "in").mkdir()
    (tmp_path / "in.toml").mkdir()
    original = tbsm.Params.baseline().to_toml().replace("# tbsm", "# my own comments, tbsm")
    (tmp_path / "in" / "params.toml").write_text(original)
    monkeypatch.setattr(tbsm.grid, "_run_grid", lambda *a, **k: pytest.fail("computed"))
    monkeypatch.chdir(tmp_path)
    code, out, err = run(capsys, *argv(tmp_path))
    assert code == 2 and out == "" and message in err and err.count("\n") == 1, err
    assert sorted(os.listdir(tmp_path)) == ["in", "in.toml"]
    assert os.listdir(tmp_path / "in") == ["params.toml"]
    assert (tmp_path / "in" / "params.toml").read_text() == original


def test_concurrent_runs_into_one_folder_end_with_one_complete_set(tmp_path, base):
    grids = [tbsm.compute_Omega_data(n, base) for n in (3, 4)]
    folder = tmp_path / "out"
    errors = []

    def writer(data):
        try:
            for _ in range(10):
                tbsm.write_grid(folder, data, base, plot=False)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(g,)) for g in grids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    saved = tbsm.read_grid(folder)  # checks every file against metadata.json
    assert saved.data.n in (3, 4)
    assert set(os.listdir(folder)) == set(output.OUTPUTS) - set(output.FIGURES)


def test_a_run_that_ends_while_the_next_looks_for_dead_runs_is_passed_over(tmp_path,
                                                                            monkeypatch):
    """A run removes its staging folder after its switch without the
    folder's lock; the next run, looking for dead runs' folders under that
    lock, may see the folder and find it gone the moment after.  Here the
    first run ends exactly then: the second goes on, nothing left over."""
    folder = tmp_path / "out"
    folder.mkdir()
    first = output.OutputFolder(folder)
    first.prepare()
    ending, real_lock = first.staging, _files.lock

    def lock(path, **kw):
        if path == ending:
            first.discard()
        return real_lock(path, **kw)

    monkeypatch.setattr(_files, "lock", lock)
    second = output.OutputFolder(folder)
    second.prepare()
    try:
        assert first.staging is None and not os.path.exists(ending)
        assert os.listdir(folder) == [os.path.basename(second.staging)]
    finally:
        second.discard()
    assert os.listdir(folder) == []


def _dead_run(folder, data, params, moved):
    """A run killed during its switch after `moved` renames: its staging
    folder stays, unlocked, with the manifest."""
    dead = output.OutputFolder(folder)
    dead.prepare()
    dead.write(data, params, output.grid_metadata(data, params))
    with open(os.path.join(dead.staging, output.MANIFEST), "w") as f:
        json.dump(dead.names, f)
    real_rename, calls = os.rename, []

    class Killed(BaseException):
        pass

    def rename(src, dst):
        if len(calls) == moved:
            raise Killed
        calls.append(src)
        real_rename(src, dst)

    os.rename = rename
    try:
        dead._switch(dead.staging, dead.names)
    except Killed:
        pass
    finally:
        os.rename = real_rename
    dead._staging.close(remove=False)  # the process is gone: its lock with it


@pytest.mark.parametrize("moved", [0, 3, 8])
def test_the_next_run_finishes_a_switch_a_killed_run_began(old_set, base, moved):
    data = tbsm.compute_Omega_data(4, base)
    _dead_run(old_set, data, base, moved)
    folder = output.OutputFolder(old_set)
    folder.prepare()
    try:
        assert [n for n in os.listdir(old_set) if n.startswith(".tbsm")] == [
            os.path.basename(folder.staging)]
        assert tbsm.read_grid(old_set).data.n == 4  # the dead run's complete set
        assert (old_set / "notes.txt").read_text() == "mine"
    finally:
        folder.discard()


def test_the_next_run_removes_a_killed_runs_staging_folder(old_set, base):
    before = snapshot(old_set)
    dead = output.OutputFolder(old_set)
    dead.prepare()
    dead._staging.close(remove=False)  # killed before its switch
    folder = output.OutputFolder(old_set)
    folder.prepare()
    folder.discard()
    assert snapshot(old_set) == before


# --------------------------------------------------------------------------
# As an ordinary user
# --------------------------------------------------------------------------
NOBODY = 65534


def _as_nobody(lib, cwd, *argv, timeout=60):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TBSM_LIBRARY": lib.path,
           "PYTHONPATH": PY_DIR, "PYTHONDONTWRITEBYTECODE": "1", "HOME": str(cwd)}
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                           "--clear-groups", sys.executable, "-m", "tbsm", *map(str, argv)],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def home():
    """A folder of user nobody's in a folder it may not write (like /home)."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run as another user")
    top = tempfile.mkdtemp(prefix="tbsm-users-")
    os.chmod(top, 0o755)
    home = os.path.join(top, "nobody")
    os.mkdir(home)
    os.chown(home, NOBODY, NOBODY)
    try:
        yield home
    finally:
        shutil.rmtree(top)


def test_user_writes_into_the_folder_when_its_parent_is_not_writable(lib, home):
    r = _as_nobody(lib, home, "grid", "-n", 3, "-o", ".", "-q", "--no-plot")
    assert r.returncode == 0, r.stderr
    assert set(os.listdir(home)) == set(output.OUTPUTS) - set(output.FIGURES)


def test_unwritable_folder_fails_at_once_naming_it(lib, home):
    """-n 2000 would compute for half an hour with the library's defaults:
    the refusal comes first."""
    locked = os.path.join(os.path.dirname(home), "root-only")
    os.mkdir(locked)
    r = _as_nobody(lib, home, "grid", "-n", 2000, "-o", locked, "--library-defaults", "-q",
                   timeout=60)
    assert r.returncode == 2
    assert r.stderr == (f"tbsm grid: output folder '{locked}': cannot be written: "
                        f"Permission denied\n")
    assert os.listdir(locked) == []
