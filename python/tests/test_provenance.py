"""Every output says how it was made, in one record that `tbsm.provenance.read`
finds and from which the output is made again, bit for bit."""
import ctypes
import io
import json
import os
import shutil
import subprocess
from contextlib import redirect_stdout
from importlib import metadata

import numpy as np
import pytest

import tbsm
from conftest import REPO
from tbsm import cli, provenance

RECORD = tbsm.Params.baseline().replace(price_slope=2.2, rho=0.35)


def run(argv):
    """cli.main(argv) with stdout captured: (status, text)."""
    out = io.StringIO()
    with redirect_stdout(out):
        status = cli.main(list(argv))
    return status, out.getvalue()


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """One run of each command that writes files, from a parameter file
    with a --set over it where the command takes one."""
    folder = tmp_path_factory.mktemp("prov")
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        RECORD.replace(rho=0.3).save("p.json")
        sets = ["--set", "rho=0.35"]
        assert run(["grid", "p.json", "-n", "5", "-o", "grid", "-q", *sets])[0] == 0
        status, text = run(["equilibria", "p.json", "--json", *sets])
        assert status == 0
        (folder / "equilibria.json").write_text(text)
        assert run(["equilibria", "p.json", "--along", "price_slope", "2.1", "2.3", "--num",
                    "3", "-o", "along", *sets])[0] == 0
        assert run(["regimes", "price_slope", "2.1", "2.3", "rho", "0.3", "0.4", "p.json",
                    "-o", "regimes", *sets])[0] == 0
    finally:
        os.chdir(cwd)
    return folder


# (file or folder in the outputs, the command's first words)
KINDS = [
    ("grid", ["tbsm", "grid"]),
    ("grid/metadata.json", ["tbsm", "grid"]),
    ("grid/omega.npz", ["tbsm", "grid"]),
    ("grid/omega.png", ["tbsm", "grid"]),
    ("equilibria.json", ["tbsm", "equilibria"]),
    ("along", ["tbsm", "equilibria"]),
    ("along/equilibria_along.json", ["tbsm", "equilibria"]),
    ("along/equilibria_along.png", ["tbsm", "equilibria"]),
    ("regimes", ["tbsm", "regimes"]),
    ("regimes/regimes.json", ["tbsm", "regimes"]),
    ("regimes/regimes.nc", ["tbsm", "regimes"]),
    ("regimes/regimes.pdf", ["tbsm", "regimes"]),
    ("regimes/regimes.svg", ["tbsm", "regimes"]),
    ("regimes/regimes.png", ["tbsm", "regimes"]),
]


@pytest.mark.parametrize("name,command", KINDS, ids=[k for k, _ in KINDS])
def test_every_output_carries_the_record(outputs, name, command):
    rec = provenance.read(outputs / name)
    assert rec["format"] == provenance.FORMAT
    assert rec["command"][:2] == command
    assert rec["params"] == RECORD.as_dict()  # the 22 values, --set applied
    assert rec["set"] == {"rho": 0.35}
    src = rec["params_source"]
    assert src["name"] == "file" and src["sha256"] == provenance.file_sha256(outputs / "p.json")
    assert list(rec["work"]) == [s.name for s in tbsm.SETTINGS] and rec["setting"] == "analysis"
    lib = tbsm.load()
    assert rec["library"]["sha256"] == provenance.file_sha256(os.path.realpath(lib.path))
    assert rec["library"]["source_commit"] == lib.source_commit
    assert rec["package"]["version"] == tbsm.__version__


def test_the_files_of_one_run_carry_one_record(outputs):
    """The figure's record is the JSON's and the metadata's, to the second."""
    for a, b in (("grid/omega.png", "grid/metadata.json"), ("grid/omega.npz", "grid"),
                 ("along/equilibria_along.png", "along/equilibria_along.json"),
                 ("regimes/regimes.pdf", "regimes/regimes.json"),
                 ("regimes/regimes.svg", "regimes/regimes.nc")):
        assert provenance.read(outputs / a) == provenance.read(outputs / b), a


def test_the_earlier_keys_stay_beside_the_record(outputs):
    meta = json.loads((outputs / "grid" / "metadata.json").read_text())
    rec = meta["provenance"]
    assert meta["versions"] == provenance.legacy_versions(rec)
    assert meta["params"] == rec["params"] and meta["work"] == rec["work"]
    assert meta["created"] == rec["created"] and meta["command"] == rec["command"]
    saved = json.loads((outputs / "equilibria.json").read_text())
    assert saved["versions"]["library"] == tbsm.load().version
    assert saved["params_source"] == str(outputs / "p.json")


# --------------------------------------------------------------------------
# What the record holds
# --------------------------------------------------------------------------
def test_versions_are_the_distributions_not_placeholders():
    rec = provenance.record(params=tbsm.Params.baseline())
    versions = rec["versions"]
    for name in ("numpy", "scipy", "xarray", "zarr", "dask"):
        assert versions[name].strip().lower() not in provenance.PLACEHOLDERS, name
        assert versions[name][0].isdigit() and "+" not in versions[name], name
    import numpy
    import scipy
    assert versions["numpy"] == numpy.__version__ and versions["scipy"] == scipy.__version__
    deb = provenance.debian_packages().get("python3-xarray")
    if deb is not None:  # Debian's xarray reports 999 from its own metadata
        assert versions["xarray"] == provenance.upstream(deb)
        assert rec["debian"]["python3-xarray"] == deb
    else:
        assert versions["xarray"] == metadata.version("xarray")


@pytest.mark.parametrize("debian,upstream", [
    ("1:1.24.2-1+deb12u1", "1.24.2"),
    ("2.13.6+ds-1", "2.13.6"),
    ("2022.12.1+dfsg-2", "2022.12.1"),
    ("2023.01.0-1.1", "2023.01.0"),
    ("2022.12.1+ds.1-3", "2022.12.1"),
    ("3.6.3-1+b1", "3.6.3"),
    ("1.0", "1.0"),
])
def test_the_upstream_part_of_a_debian_version(debian, upstream):
    assert provenance.upstream(debian) == upstream


def test_a_placeholder_is_replaced_by_the_debian_record(monkeypatch, tmp_path):
    status = tmp_path / "status"
    status.write_text("Package: python3-fakepkg\nStatus: install ok installed\n"
                      "Version: 1:4.5.6+ds-2\n\nPackage: python3-gone\n"
                      "Status: deinstall ok config-files\nVersion: 9.9\n")
    monkeypatch.setattr(provenance, "DPKG_STATUS", str(status))
    provenance.debian_packages.cache_clear()
    real = metadata.version
    monkeypatch.setattr(metadata, "version", lambda name: {"fakepkg": "999", "gone": "0.0.0"}
                        .get(name) or real(name))
    try:
        assert provenance.distribution_version("fakepkg") == ("4.5.6", "1:4.5.6+ds-2")
        # Removed (config files only): not a record of what is installed.
        assert provenance.distribution_version("gone") == (None, None)
    finally:
        provenance.debian_packages.cache_clear()


def test_the_library_names_its_soname_file_and_digest(lib):
    info = provenance.library_info(lib)
    major = lib.version.split(".")[0]
    assert info["soname"] == f"libtbsm64.so.{major}"
    # The soname is the link the dynamic linker follows to the file.
    link = os.path.join(os.path.dirname(info["path"]), info["soname"])
    assert os.path.realpath(link) == info["path"]
    assert info["sha256"] == provenance.file_sha256(info["path"])
    # The 32-bit build, when there is one: the other ELF class.
    other = os.path.join(os.path.dirname(os.path.dirname(info["path"])), "32", "libtbsm32.so")
    if os.path.exists(other):
        assert provenance.elf_soname(other) == f"libtbsm32.so.{major}"
    assert provenance.elf_soname(__file__) is None


# The file the process mapped, which the record must name, and its digest.
MAPPED = """
import json, tbsm
from tbsm import provenance
lib = tbsm.load({name!r})
mapped = {{line.split()[-1] for line in open("/proc/self/maps") if "libtbsm" in line}}
info = provenance.library_info(lib)
print(json.dumps([sorted(mapped), info["path"], info["sha256"]]))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc")
@pytest.mark.parametrize("how", ["TBSM_LIBRARY names a file in the folder",
                                 "loaded by its bare name"])
def test_the_record_names_the_file_the_linker_mapped(lib, tmp_path, how):
    """A decoy by the soname's name in the current folder, and the true file
    in a folder of the linker's search: the record names and hashes the
    file that was loaded, and TBSM_LIBRARY's file is the one loaded."""
    soname = provenance.elf_soname(lib.path)
    (tmp_path / "here").mkdir()
    (tmp_path / "linker").mkdir()
    decoy, true = tmp_path / "here" / soname, tmp_path / "linker" / soname
    shutil.copyfile(os.path.realpath(lib.path), true)
    shutil.copyfile(os.path.realpath(lib.path), decoy)
    with open(decoy, "ab") as f:
        f.write(b"another build")  # loads as well, and has another digest
    env = {k: v for k, v in os.environ.items() if k != "TBSM_LIBRARY"}
    env.update(LD_LIBRARY_PATH=str(tmp_path / "linker"),
               PYTHONPATH=os.path.dirname(os.path.dirname(tbsm.__file__)))
    if how.startswith("TBSM_LIBRARY"):
        env["TBSM_LIBRARY"], name, want = soname, None, decoy
    else:
        name, want = soname, true
        os.remove(decoy)
    out = subprocess.run(["/usr/bin/python3", "-c", MAPPED.format(name=name)], env=env,
                         cwd=tmp_path / "here", capture_output=True, text=True, check=True)
    mapped, path, digest = json.loads(out.stdout)
    assert mapped == [str(want)] and path == str(want)
    assert digest == provenance.file_sha256(want)


# --------------------------------------------------------------------------
# The source commit
# --------------------------------------------------------------------------
def _git(folder, *args, strip=True):
    out = subprocess.run(["git", "-C", str(folder), "-c", "user.name=t", "-c",
                          "user.email=t@t", *args], check=True, capture_output=True,
                         text=True).stdout
    return out.strip() if strip else out


@pytest.mark.skipif(REPO is None or shutil.which("git") is None or
                    subprocess.run(["git", "-C", REPO or ".", "rev-parse"],
                                   capture_output=True).returncode != 0,
                    reason="not a git checkout")
def test_the_commit_is_the_checkout_s(lib):
    head = _git(REPO, "rev-parse", "HEAD")
    changes = _git(REPO, "status", "--porcelain", strip=False)  # "XY path" lines
    # The package runs from the checkout: its commit is the tree's as it is
    # (found again: the tree may have changed since the first record).
    provenance.package_commit.cache_clear()
    assert provenance.package_commit() == head + ("-dirty" if changes else "")
    library = provenance.split_commit(lib.source_commit)
    if os.path.realpath(lib.path).startswith(os.path.realpath(REPO) + os.sep):
        assert library["commit"] == head, "the library is older than the checkout: rebuild it"
        # Its dirty flag is the tree's at build time: the same as now unless
        # a changed file is newer than the library.
        built = os.path.getmtime(os.path.realpath(lib.path))
        newer = [line[3:] for line in changes.splitlines() if line
                 if os.path.exists(os.path.join(REPO, line[3:].split(" -> ")[-1]))
                 and os.path.getmtime(os.path.join(REPO, line[3:].split(" -> ")[-1])) > built]
        if not newer:
            assert library["dirty"] == bool(changes)


def _commit_script(source, output, fmt="text"):
    subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DOUTPUT={output}", f"-DFORMAT={fmt}",
                    "-P", os.path.join(REPO, "cmake", "source_commit.cmake")], check=True,
                   capture_output=True)
    return open(output).read()


@pytest.mark.skipif(REPO is None or shutil.which("cmake") is None or shutil.which("git") is None,
                    reason="needs the repository's cmake script, cmake and git")
def test_the_build_s_commit_script(tmp_path):
    out = tmp_path / "commit.txt"
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.c").write_text("int a;\n")
    assert _commit_script(tree, out) == "unknown\n"  # a tarball: no checkout
    _git(tree, "init", "-q")
    _git(tree, "add", "a.c")
    _git(tree, "commit", "-q", "-m", "one")
    head = _git(tree, "rev-parse", "HEAD")
    assert _commit_script(tree, out) == head + "\n"
    stamp = os.stat(out).st_mtime_ns
    assert _commit_script(tree, out) == head + "\n"
    assert os.stat(out).st_mtime_ns == stamp  # unchanged: not written, nothing rebuilt
    (tree / "b.c").write_text("int b;\n")  # untracked
    assert _commit_script(tree, out) == head + "-dirty\n"
    os.remove(tree / "b.c")
    (tree / "a.c").write_text("int a2;\n")  # tracked, changed
    assert _commit_script(tree, out) == head + "-dirty\n"
    # Sources unpacked inside another checkout are not that checkout's commit.
    inner = tree / "unpacked"
    inner.mkdir()
    assert _commit_script(inner, out) == "unknown\n"
    # The package's own finding of a checkout's commit agrees.
    assert provenance.git_commit(str(tree)) == head + "-dirty"
    assert provenance.git_commit(str(inner)) == "unknown"
    assert provenance.git_commit(str(tmp_path)) == "unknown"
    header = _commit_script(tree, tmp_path / "commit.h", fmt="header")
    assert f'#define TBSM_SOURCE_COMMIT "{head}-dirty"' in header


def test_the_library_exports_its_commit(lib):
    fn = lib.cdll.tbsm_source_commit
    fn.restype = ctypes.c_char_p
    text = fn().decode()
    assert text == lib.source_commit
    assert text == "unknown" or provenance.split_commit(text)["commit"] and all(
        c in "0123456789abcdef" for c in provenance.split_commit(text)["commit"])


# --------------------------------------------------------------------------
# Made again from the record alone
# --------------------------------------------------------------------------
def _without(record, *keys):
    return {k: v for k, v in record.items() if k not in keys}


def test_equilibria_again_from_the_record_give_the_same_bits(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    RECORD.replace(rho=0.3).save("p.toml")
    status, text = run(["equilibria", "p.toml", "--set", "rho=0.35", "--tol", "1e-11", "--json"])
    assert status == 0
    first = json.loads(text)
    (tmp_path / "p.toml").write_text("# the file changed since\n")
    rec = provenance.read_text(text)
    again_file = tmp_path / "again.json"
    provenance.write_params(rec, again_file)
    argv = provenance.rerun_argv(rec, again_file)
    assert argv[0] == "tbsm" and str(again_file) in argv and "p.toml" not in argv
    status, text = run(argv[1:])
    assert status == 0
    second = json.loads(text)
    # Everything but where the values were read from and when: bit for bit
    # (JSON writes every double with all its digits).
    volatile = ("provenance", "params_source", "command")
    assert _without(second, *volatile) == _without(first, *volatile)
    assert _without(second["provenance"], "created", "command", "params_source") == \
        _without(rec, "created", "command", "params_source")


def test_a_grid_again_from_its_figure_s_record_gives_the_same_arrays(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    RECORD.save("p.json")
    assert run(["grid", "p.json", "-n", "7", "--engine", "quadrature", "--tol", "1e-7", "-j",
                "2", "-o", "first", "-q"])[0] == 0
    rec = provenance.read(tmp_path / "first" / "omega.png")
    argv = provenance.rerun_argv(rec, replace={"first": "second"})
    assert argv[:3] == ["tbsm", "grid", "p.json"]  # the file is unchanged: named again
    assert run(argv[1:])[0] == 0
    with np.load("first/omega.npz") as a, np.load("second/omega.npz") as b:
        assert set(a.files) == set(b.files)
        for key in a.files:
            if key != "metadata":
                assert a[key].tobytes() == b[key].tobytes(), key


def test_a_record_from_another_baseline_is_made_again_with_its_values(tmp_path, monkeypatch):
    """The bundled baseline may change between versions: the command made
    again sets every field whose recorded value the current one lacks."""
    status, text = run(["equilibria", "--set", "rho=0.35", "--json"])
    assert status == 0
    rec = provenance.read_text(text)
    assert provenance.rerun_argv(rec) == rec["command"]  # the same baseline
    moved = tbsm.Params.baseline().replace(price_slope=1.7, x=0.25)
    monkeypatch.setattr(tbsm.Params, "baseline", classmethod(lambda cls: moved))
    argv = provenance.rerun_argv(rec)
    assert argv[:len(rec["command"])] == rec["command"]
    assert sorted(argv[len(rec["command"]):][1::2]) == ["price_slope=1.5", "x=0.3"]
    status, again = run(argv[1:])
    # The values again, now given as --set: all else bit for bit.
    volatile = ("provenance", "params_source", "command", "set")
    assert json.loads(again)["provenance"]["params"] == rec["params"]
    assert status == 0 and _without(json.loads(again), *volatile) == \
        _without(json.loads(text), *volatile)


# --------------------------------------------------------------------------
# Tables and figures
# --------------------------------------------------------------------------
def _record_with_awkward_text():
    return provenance.record(params=RECORD, params_source="baseline",
                             extra={"title": "\u03a9 (a) \\ (b)) <c> & \"d\" --> \n\u00e9"})


@pytest.mark.parametrize("prefix,suffix", [("%", ".tex"), ("#", ".csv"), ("<!--", ".md")])
def test_a_table_s_comment_lines_carry_the_record(tmp_path, prefix, suffix):
    rec = _record_with_awkward_text()
    lines = provenance.comment_lines(rec, prefix)
    assert all(line.startswith(prefix) for line in lines)
    path = tmp_path / f"table{suffix}"
    path.write_text("\n".join(lines) + "\nfield,value\nrho,0.35\n")
    assert provenance.read(path) == rec


@pytest.mark.parametrize("fmt", ["png", "pdf", "svg"])
def test_a_figure_carries_the_record_in_its_metadata(tmp_path, fmt):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rec = _record_with_awkward_text()
    fig, ax = plt.subplots()
    ax.plot([0, 1], [1, 0])
    try:
        provenance.savefig(fig, tmp_path / f"f.{fmt}", rec, metadata={"Title": "a figure"})
    finally:
        plt.close(fig)
    assert provenance.read(tmp_path / f"f.{fmt}") == rec


def test_a_damaged_png_chunk_is_not_read(tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rec = provenance.record(params=RECORD)
    fig = plt.figure()
    provenance.savefig(fig, tmp_path / "f.png", rec)
    plt.close(fig)
    data = bytearray((tmp_path / "f.png").read_bytes())
    at = data.index(b'"created": "2') + len(b'"created": "')
    data[at] ^= 0x01  # the year's first digit, 2 -> 3: a record still, but not the one written
    (tmp_path / "g.png").write_bytes(bytes(data))
    with pytest.raises(provenance.NoProvenance):
        provenance.read(tmp_path / "g.png")


# --------------------------------------------------------------------------
# tbsm provenance
# --------------------------------------------------------------------------
def test_the_command_prints_the_record_and_the_command_again(outputs, tmp_path, capsys):
    png = outputs / "along" / "equilibria_along.png"
    assert cli.main(["provenance", str(png)]) == 0
    out = capsys.readouterr().out
    rec = provenance.read(png)
    assert f"command: {' '.join(rec['command'])}" in out
    assert f"sha256 {rec['library']['sha256']}" in out and "this library: the same file" in out
    assert f"xarray {rec['versions']['xarray']}" in out
    # Made in another folder: the command again runs in it (its relative paths).
    assert os.path.realpath(rec["cwd"]) != os.path.realpath(os.getcwd())
    assert f"again: cd {rec['cwd']} && tbsm equilibria " in out
    assert cli.main(["provenance", str(png), "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == rec
    values = tmp_path / "values.json"
    assert cli.main(["provenance", str(png), "--command", "--params", str(values)]) == 0
    line = capsys.readouterr().out.strip()
    assert line.startswith("tbsm equilibria ") and str(values) in line
    assert tbsm.Params.load(values).as_dict() == rec["params"]
    # Again into the same file: the same values, taken; a file holding
    # others (the parameter file, changed since) is refused, untouched.
    assert cli.main(["provenance", str(png), "--command", "--params", str(values)]) == 0
    capsys.readouterr()
    mine = tmp_path / "mine.json"
    mine.write_text('{"rho": 0.5}\n')
    assert cli.main(["provenance", str(png), "--command", "--params", str(mine)]) == 2
    assert "holds other values" in capsys.readouterr().err
    assert mine.read_text() == '{"rho": 0.5}\n'


@pytest.mark.parametrize("content,status,message", [
    (None, 2, "does not exist"),
    (b"{}", 1, "carries no provenance record"),
    (b"\x89PNG\r\n\x1a\n", 1, "carries no provenance record"),
    # Damaged files: one line, never a traceback.
    (b"%PDF-1.4 /Subject (a record cut sh", 1, "damaged"),
    (b"<svg><metadata", 1, "damaged"),
    (b"PK\x03\x04 an archive cut short", 1, "damaged"),
])
def test_the_command_refuses_what_carries_none(tmp_path, capsys, content, status, message):
    path = tmp_path / "x.json"
    if content is not None:
        path.write_bytes(content)
    assert cli.main(["provenance", str(path)]) == status
    assert message in capsys.readouterr().err


def test_a_folder_whose_record_is_cut_short_is_damaged(outputs, tmp_path, capsys):
    """Its figures still carry a record, but the folder is not read as a good one."""
    for folder, record in (("grid", "metadata.json"), ("along", "equilibria_along.json")):
        copy = tmp_path / folder
        shutil.copytree(outputs / folder, copy)
        text = (copy / record).read_text()
        (copy / record).write_text(text[:len(text) // 2])
        assert cli.main(["provenance", str(copy)]) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and f"{record}: damaged" in err, err


@pytest.mark.parametrize("files", [
    {".zgroup": '{"zarr_format": 2}', ".zattrs": '{"provenance": {"form'},
    {".zattrs": '{"provenance": {}}'},
], ids=["attributes cut short", "no group"])
def test_a_damaged_store_is_one_line(tmp_path, capsys, files):
    store = tmp_path / "map.zarr"
    store.mkdir()
    for name, text in files.items():
        (store / name).write_text(text)
    assert cli.main(["provenance", str(store)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "a damaged store" in err, err


@pytest.mark.parametrize("change, says", [
    (lambda r: r.pop("command"), "it lacks 'command'"),
    (lambda r: r.update(command="tbsm grid"), "its 'command' is str"),
    (lambda r: r.update(set=[1]), "its 'set' is list"),
    (lambda r: r.update(library=5), "its 'library' is int"),
], ids=["no command", "command a text", "set a list", "library a number"])
@pytest.mark.parametrize("option", [[], ["--command"], ["--json"]])
def test_a_malformed_record_is_damaged(tmp_path, capsys, change, says, option):
    """A record cut or edited into another shape is one line, status 1,
    whatever is asked of it; a record as written reads back."""
    rec = provenance.record(params=RECORD, command=["tbsm", "equilibria"])
    path = tmp_path / "record.json"
    path.write_text(json.dumps({"provenance": rec}))
    assert provenance.read(path) == rec
    change(rec)
    path.write_text(json.dumps({"provenance": rec}))
    assert cli.main(["provenance", str(path), *option]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"a damaged provenance record: {says}" in err, err


def test_a_file_that_is_no_output_of_ours_is_not_read_whole(tmp_path, capsys):
    """A device, or a file far larger than any figure, table or record (a
    sparse file of 300 MB): refused in one line without reading it."""
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.write(b"{")
        f.truncate(300 << 20)
    for path, says in ((os.devnull, "not a regular file"), (big, "longer than 256 MiB")):
        assert cli.main(["provenance", str(path)]) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and says in err, err
