"""How an output was made: the one provenance record every output carries.

A record says enough to make the output again and to tell whether another
run could give the same bits:

- ``params``: the 22 values of the record computed with, and where they came
  from (``params_source``: the file and its SHA-256, or the bundled
  baseline; ``set``: the ``--set`` assignments applied over it);
- ``work``: the work area's settings (`tbsm.work.SETTINGS`) and their name;
- ``library``: the loaded library's version, soname, file, SHA-256, width
  and the source commit it was built from;
- ``package``: this package's version, folder and source commit;
- ``versions``: the true versions of Python and the numerical stack (numpy,
  scipy, xarray, zarr, dask, ...), from the installed distributions or, where
  a distribution reports a placeholder (Debian's xarray says "999"), from
  Debian's package records; ``debian``: the Debian packages' own versions;
- ``command`` (the command line), ``cwd`` and ``created`` (UTC).

`record` builds one; every writer stores it under the key ``provenance``
(JSON files, metadata.json, the .npz's ``metadata``, a store's attributes),
or in a figure's metadata (`figure_metadata`, `savefig`).  `read` finds it
in any output; `rerun_argv` gives the command line that makes the output
again from the record alone.
"""
from __future__ import annotations

import contextlib
import ctypes
import datetime
import errno
import functools
import hashlib
import json
import os
import platform
import re
import stat
import struct
import subprocess
import sys
import zipfile
import zlib
from typing import Mapping, Sequence

FORMAT = "tbsm-provenance 1"
KEY = "provenance"
# The PNG text chunk's keyword; PDF keeps the record in /Subject and SVG in
# dc:description, fields every reader shows and matplotlib writes.
PNG_KEY = "tbsm-provenance"
UNKNOWN = "unknown"

# The numerical stack whose versions a record names (distribution names).
STACK = ("numpy", "scipy", "xarray", "zarr", "dask", "distributed", "numcodecs",
         "matplotlib", "netCDF4", "h5netcdf", "openturns")
# Versions that distributions report when their build could not tell.
PLACEHOLDERS = {"", "0", "0.0", "0.0.0", "999", "9999", "unknown", "0+unknown"}

_HERE = os.path.dirname(os.path.abspath(__file__))
# The command line of the `tbsm` command running in this process (`running`).
_COMMAND: list[str] | None = None
DPKG_STATUS = "/var/lib/dpkg/status"


# --------------------------------------------------------------------------
# Files and the source tree
# --------------------------------------------------------------------------
def file_sha256(path: str | os.PathLike) -> str:
    """SHA-256 of a file's bytes, as hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


@functools.lru_cache(maxsize=None)
def _cached_sha256(path: str, size: int, mtime_ns: int) -> str:
    return file_sha256(path)


def cached_sha256(path: str | os.PathLike) -> str:
    """`file_sha256`, computed once per file as long as its size and time stay."""
    st = os.stat(path)
    return _cached_sha256(os.path.abspath(path), st.st_size, st.st_mtime_ns)


def git_commit(folder: str) -> str:
    """``<hash>``, ``<hash>-dirty`` (tracked or untracked changes, as
    ``git status --porcelain`` lists them) or "unknown" (not the top of a
    checkout, or no git), as cmake/source_commit.cmake finds the library's:
    sources unpacked inside another checkout are not that checkout's
    commit."""
    try:
        head = subprocess.run(["git", "-C", folder, "rev-parse", "--show-toplevel", "HEAD"],
                              capture_output=True, text=True, timeout=20)
        if head.returncode != 0:
            return UNKNOWN
        status = subprocess.run(["git", "-C", folder, "status", "--porcelain"],
                                capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return UNKNOWN
    lines = head.stdout.split("\n")
    if len(lines) < 2 or os.path.realpath(lines[0]) != os.path.realpath(folder):
        return UNKNOWN
    commit = lines[1].strip()
    if not re.fullmatch(r"[0-9a-f]{40,64}", commit) or status.returncode != 0:
        return UNKNOWN
    return commit + ("-dirty" if status.stdout.strip() else "")


def split_commit(text: str | None) -> dict:
    """``{"commit": hash or "unknown", "dirty": bool or None}`` from the
    ``<hash>[-dirty]`` form; None (not recorded) gives commit None."""
    if text is None:
        return {"commit": None, "dirty": None}
    if text == UNKNOWN or not text:
        return {"commit": UNKNOWN, "dirty": None}
    commit, dirty = (text[:-6], True) if text.endswith("-dirty") else (text, False)
    return {"commit": commit, "dirty": dirty}


@functools.lru_cache(maxsize=None)
def package_commit() -> str:
    """The source commit of this package: the one written into it when it
    was installed (``tbsm/SOURCE_COMMIT``), else, run from a checkout, the
    checkout's own (live: the code that runs is the checkout's), else
    "unknown"."""
    try:
        with open(os.path.join(_HERE, "SOURCE_COMMIT"), encoding="ascii") as f:
            text = f.readline().strip()
        if text:
            return text
    except OSError:
        pass
    root = os.path.dirname(os.path.dirname(_HERE))
    if os.path.exists(os.path.join(root, "include", "tbsm.h")):
        return git_commit(root)
    return UNKNOWN


# --------------------------------------------------------------------------
# The library file
# --------------------------------------------------------------------------
def elf_soname(path: str | os.PathLike) -> str | None:
    """DT_SONAME of an ELF shared object (32 or 64 bit, either byte order);
    None when the file has none or is not ELF."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if data[:4] != b"\x7fELF" or len(data) < 64:
        return None
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    try:
        if wide:
            shoff, = struct.unpack_from(order + "Q", data, 0x28)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        else:
            shoff, = struct.unpack_from(order + "I", data, 0x20)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        sections = []
        for i in range(shnum):
            base = shoff + i * shentsize
            if wide:
                _, kind, _, _, off, size, link = struct.unpack_from(order + "IIQQQQI", data, base)
            else:
                _, kind, _, _, off, size, link = struct.unpack_from(order + "IIIIIII", data, base)
            sections.append((kind, off, size, link))
        for kind, off, size, link in sections:
            if kind != 6:  # SHT_DYNAMIC
                continue
            strtab = sections[link][1]
            entry = 16 if wide else 8
            for pos in range(off, off + size, entry):
                tag, value = struct.unpack_from(order + ("qQ" if wide else "iI"), data, pos)
                if tag == 0:
                    break
                if tag == 14:  # DT_SONAME
                    end = data.index(b"\0", strtab + value)
                    return data[strtab + value:end].decode("ascii", "replace")
    except (struct.error, IndexError, ValueError):
        return None
    return None


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def loaded_file(lib) -> str:
    """The file the dynamic linker mapped for `lib`, as dladdr names it: a
    library loaded by its bare name is found by the linker's search, not
    in the current folder.  `lib.path` where dladdr cannot tell."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        dladdr.restype = ctypes.c_int
        info = _DlInfo()
        address = ctypes.cast(lib.cdll.tbsm_version, ctypes.c_void_p).value
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            name = os.fsdecode(info.dli_fname)
            if os.path.isabs(name):
                return name
    except (AttributeError, OSError, TypeError):
        pass
    return lib.path


def library_info(lib=None) -> dict:
    """The loaded library: ``version``, ``soname``, ``path`` (the file, links
    resolved; ``loaded_as``, the name it was loaded by), ``sha256``,
    ``bits`` and ``source_commit`` (``tbsm_source_commit()``) with its
    ``commit`` and ``dirty``."""
    if lib is None:
        from ._lib import load
        lib = load()
    path = os.path.realpath(loaded_file(lib))
    commit = getattr(lib, "source_commit", None)
    return {"version": lib.version, "soname": elf_soname(path), "path": path,
            # A bare name is the linker's to find, not a file in this folder.
            "loaded_as": os.path.abspath(lib.path) if os.sep in lib.path else lib.path,
            "sha256": cached_sha256(path), "bits": lib.bits, "source_commit": commit,
            **split_commit(commit)}


# --------------------------------------------------------------------------
# Versions of the Python stack
# --------------------------------------------------------------------------
@functools.lru_cache(maxsize=None)
def debian_packages() -> dict:
    """Installed Debian packages' versions, ``{name: version}``, from dpkg's
    status file (empty where there is none)."""
    found: dict[str, str] = {}
    try:
        with open(DPKG_STATUS, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return found
    for stanza in text.split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
        if "installed" in fields.get("Status", "").split() and "Package" in fields:
            found.setdefault(fields["Package"], fields.get("Version", ""))
    return found


def upstream(debian_version: str) -> str:
    """The upstream part of a Debian version: no epoch, no revision, no
    repack suffix (``1:1.24.2-1+deb12u1`` -> ``1.24.2``, ``2.13.6+ds-1`` ->
    ``2.13.6``)."""
    v = debian_version.split(":", 1)[-1]
    v = v.rsplit("-", 1)[0] if "-" in v else v
    return re.sub(r"[+~](ds|dfsg)[.0-9]*$", "", v)


def distribution_version(name: str) -> tuple[str | None, str | None]:
    """(version, Debian package version) of an installed distribution.

    The distribution's own metadata is taken unless it is a placeholder;
    then the upstream part of the Debian package ``python3-<name>``'s
    version.  Debian's repack suffixes (``+ds``, ``+dfsg``) are dropped from
    either.  (None, None) when it is not installed.
    """
    from importlib import metadata
    try:
        version = metadata.version(name)
    except Exception:  # not installed, or broken metadata
        version = None
    deb = debian_packages().get(f"python3-{name.lower()}")
    if version is None or version.strip().lower() in PLACEHOLDERS:
        version = upstream(deb) if deb else None
    elif version is not None:
        version = re.sub(r"\+(ds|dfsg)[.0-9]*$", "", version)
    return version, deb


@functools.lru_cache(maxsize=None)
def stack_versions() -> tuple[dict, dict]:
    """(versions, debian): Python's and `STACK`'s versions, and the Debian
    packages' versions of those that come from Debian."""
    versions = {"python": platform.python_version()}
    debian = {}
    for name in STACK:
        version, deb = distribution_version(name)
        if version is not None:
            versions[name] = version
        if deb is not None:
            debian[f"python3-{name.lower()}"] = deb
    return versions, debian


# --------------------------------------------------------------------------
# The record
# --------------------------------------------------------------------------
def _params_dict(params) -> dict:
    if params is None:
        return None
    if hasattr(params, "as_dict"):
        return params.as_dict()
    return {k: float(v) for k, v in dict(params).items()}


def _source(params_source) -> dict | None:
    """Where the record came from: a file (path as given, absolute path,
    SHA-256 and size when it can be read), the bundled baseline, or another
    named source (the explorer's page, a sweep's file)."""
    if params_source is None:
        return None
    if isinstance(params_source, Mapping):
        return dict(params_source)
    text = os.fspath(params_source)
    if text in ("baseline", "baseline parameters"):
        from importlib import resources
        path = str(resources.files(__package__).joinpath("baseline.json"))
        out = {"name": "baseline", "path": path}
        try:
            out["sha256"] = file_sha256(path)
        except OSError:
            pass
        return out
    out = {"name": "file", "path": text, "abspath": os.path.abspath(text)}
    try:
        out["sha256"] = file_sha256(text)
        out["bytes"] = os.path.getsize(text)
    except OSError:
        out["name"] = "named"
        del out["abspath"]
    return out


def _work_dict(work) -> dict | None:
    """Every setting of a work area (`tbsm.work.SETTINGS`), from the area or
    from keyword arguments of `tbsm.Work` (the ones left out completed as a
    new work area has them)."""
    if work is None:
        return None
    from .work import SETTINGS, Work
    if hasattr(work, "settings"):
        work = work.settings
        work = work() if callable(work) else work
    work = dict(work)
    if set(work) != {s.name for s in SETTINGS}:
        with Work(**{k: v for k, v in work.items() if v is not None}) as w:
            work = w.settings()
    return work


def record(*, params=None, params_source=None, sets: Mapping[str, float] | None = None,
           work=None, command: Sequence[str] | None = None, extra: Mapping | None = None,
           lib=None, timeless: bool = False) -> dict:
    """The provenance record of an output.

    Parameters
    ----------
    params : tbsm.Params or mapping
        The record computed with (its 22 values are stored).
    params_source : str, os.PathLike or mapping, optional
        The parameter file (hashed when readable), "baseline", or a name.
    sets : mapping, optional
        The ``--set`` assignments applied over the file.
    work : tbsm.Work or mapping, optional
        The work area or its settings.
    command : sequence of str, optional
        The command line; default: the running ``tbsm`` command's
        (`running`), else ``sys.argv``.
    extra : mapping, optional
        More fields, stored under ``extra``.
    lib : tbsm Library, optional
        Default: the process's (`tbsm.load`).
    timeless : bool
        Leave out ``created`` and ``cwd`` (None): the record of an output
        that must be laid out again identically later (a sweep store's
        attributes, restored from a fresh layout when damaged).

    Returns
    -------
    dict
        JSON-ready (`to_json`); the module's note lists its fields.
    """
    from ._version import __version__
    from .work import setting_name
    versions, debian = stack_versions()
    settings = _work_dict(work)
    if command is None:
        command = command_line()
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    rec = {
        "format": FORMAT,
        "created": None if timeless else now,
        "command": [os.fspath(c) for c in command],
        "cwd": None if timeless else os.getcwd(),
        "params": _params_dict(params),
        "params_source": _source(params_source),
        "set": {k: float(v) for k, v in (sets or {}).items()},
        "work": settings,
        "setting": setting_name(settings) if settings else None,
        "library": library_info(lib),
        "package": {"version": __version__, "path": _HERE, "source_commit": package_commit(),
                    **split_commit(package_commit())},
        "versions": versions,
        "debian": debian,
        "platform": {"machine": platform.machine(), "system": platform.system(),
                     "python_implementation": platform.python_implementation()},
    }
    if extra:
        rec["extra"] = dict(extra)
    return rec


@contextlib.contextmanager
def running(command: Sequence[str]):
    """The command line records take by default while a command runs
    (`tbsm.cli.main` sets it): ``tbsm`` and its arguments."""
    global _COMMAND
    previous, _COMMAND = _COMMAND, [os.fspath(c) for c in command]
    try:
        yield
    finally:
        _COMMAND = previous


def command_line() -> list[str]:
    """The running `tbsm` command's line, else this process's ``sys.argv``."""
    if _COMMAND is not None:
        return list(_COMMAND)
    return list(sys.argv)


def for_command(args, params, notes: Mapping | None = None, work=None, **kw) -> dict:
    """The record of a subcommand's output: its parameter file (or the
    baseline) and the --set values (`notes["set"]`, as `load_record` gives
    them), its work settings and ``tbsm`` with its command line."""
    return record(params=params, params_source=getattr(args, "params", None) or "baseline",
                  sets=(notes or {}).get("set"), work=work,
                  command=["tbsm", *getattr(args, "argv", [])], **kw)


def derived(rec: Mapping | str | None, command: Sequence[str] | None = None) -> dict | None:
    """The record of an output drawn from another's (a figure of a sweep
    store): the source's record, with ``derived`` naming the command, the
    moment and the package that drew it.  `rec` may be JSON text."""
    if isinstance(rec, str):
        rec = _from_mapping(rec)
    if rec is None:
        return None
    from ._version import __version__
    if command is None:
        command = command_line()
    out = dict(rec)
    out["derived"] = {
        "command": [os.fspath(c) for c in command],
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "package": {"version": __version__, "source_commit": package_commit()}}
    return out


def legacy_versions(rec: Mapping) -> dict:
    """The ``versions`` mapping outputs carried before the record (package,
    library, library_bits, library_path, python, numpy), taken from it."""
    lib = rec["library"]
    return {"package": rec["package"]["version"], "library": lib["version"],
            "library_bits": lib["bits"], "library_path": lib.get("loaded_as", lib["path"]),
            "python": rec["versions"]["python"], "numpy": rec["versions"].get("numpy")}


def to_json(rec: Mapping, indent: int | None = 1) -> str:
    """The record as JSON text (non-finite numbers as null)."""
    from ._json import dumps
    return dumps(rec, indent=indent)


def summary(rec: Mapping) -> list[str]:
    """A few lines a person reads: command, package, library, commit, stack."""
    lib = rec.get("library") or {}
    pkg = rec.get("package") or {}
    src = rec.get("params_source") or {}
    vers = rec.get("versions") or {}
    lines = [
        f"created: {rec.get('created')}",
        f"command: {' '.join(rec.get('command') or [])}",
        f"params: {src.get('path', src.get('name', 'unknown'))}"
        + (f" (sha256 {src['sha256']})" if src.get("sha256") else "")
        + ("; set " + ", ".join(f"{k}={v!r}" for k, v in rec["set"].items())
           if rec.get("set") else ""),
        f"work: {rec.get('setting')} {to_json(rec.get('work'), indent=None)}",
        f"library: {lib.get('version')} {lib.get('soname')} ({lib.get('bits')}-bit) "
        f"{lib.get('path')} sha256 {lib.get('sha256')} commit {lib.get('source_commit')}",
        f"package: {pkg.get('version')} commit {pkg.get('source_commit')}",
        "versions: " + ", ".join(f"{k} {v}" for k, v in vers.items()),
    ]
    if rec.get("derived"):
        d = rec["derived"]
        lines.append(f"drawn by: {' '.join(d.get('command') or [])} at {d.get('created')}")
    return lines


def comment_lines(rec: Mapping, prefix: str = "#") -> list[str]:
    """The record as comment lines for a text table: a few readable lines,
    then the whole record as one JSON line after ``provenance:``, which
    `read` finds (``%`` for LaTeX, ``#`` for CSV, ``<!--`` for Markdown,
    whose lines are closed by ``-->``, a sequence the JSON then spells
    ``--\\u003e``)."""
    close = " -->" if prefix == "<!--" else ""
    lines = [" ".join(line.split()) for line in summary(rec)]
    lines.append(f"{KEY}: {to_json(rec, indent=None)}")
    if close:
        lines = [line.replace("-->", "--\\u003e") for line in lines]
    return [f"{prefix} {line}{close}" for line in lines]


# --------------------------------------------------------------------------
# Figures
# --------------------------------------------------------------------------
def figure_metadata(rec: Mapping, fmt: str) -> dict:
    """matplotlib's ``savefig(metadata=...)`` for a figure format: the
    record's JSON in PNG's text chunk `PNG_KEY`, PDF's /Subject, SVG's
    dc:description; PS/EPS and others get none."""
    text = to_json(rec, indent=None)
    creator = f"tbsm {rec['package']['version']} ({rec['library'].get('source_commit')})"
    fmt = fmt.lower().lstrip(".")
    if fmt == "png":
        return {PNG_KEY: text, "Software": creator}
    if fmt == "pdf":
        return {"Subject": text, "Creator": creator}
    if fmt == "svg":
        return {"Description": text, "Creator": creator}
    return {}


def savefig(fig, path: str | os.PathLike, rec: Mapping | None, fmt: str | None = None,
            metadata: Mapping | None = None, **kw) -> None:
    """``fig.savefig(path, format=fmt, metadata=...)`` with the record in
    the file (`figure_metadata`); `metadata` adds entries (a Title)."""
    fmt = (fmt or os.path.splitext(os.fspath(path))[1].lstrip(".") or "png").lower()
    meta = figure_metadata(rec, fmt) if rec is not None else {}
    meta.update(metadata or {})
    fig.savefig(path, format=fmt, metadata=meta or None, **kw)


def _png_text(data: bytes) -> dict:
    """tEXt, zTXt and iTXt chunks of a PNG, ``{keyword: text}``; a chunk
    whose CRC is wrong is damaged and left out."""
    out = {}
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        pos += 12 + length
        if len(crc) != 4 or zlib.crc32(kind + body) != int.from_bytes(crc, "big"):
            continue
        if kind == b"tEXt":
            key, _, text = body.partition(b"\0")
            out[key.decode("latin-1")] = text.decode("latin-1")
        elif kind == b"zTXt":
            key, _, rest = body.partition(b"\0")
            out[key.decode("latin-1")] = zlib.decompress(rest[1:]).decode("latin-1")
        elif kind == b"iTXt":
            key, _, rest = body.partition(b"\0")
            compressed = rest[0]  # then the method byte (0, zlib)
            _lang, _, rest = rest[2:].partition(b"\0")
            _tkey, _, text = rest.partition(b"\0")
            if compressed:
                text = zlib.decompress(text)
            out[key.decode("latin-1")] = text.decode("utf-8")
        elif kind == b"IEND":
            break
    return out


def _pdf_string(data: bytes, start: int) -> bytes:
    """The literal string that opens at data[start] ('('), unescaped."""
    out = bytearray()
    depth, i = 0, start
    escapes = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("b"): b"\b",
               ord("f"): b"\f"}
    while i < len(data):
        c = data[i]
        if c == 0x5C:  # backslash
            i += 1
            nxt = data[i]
            if nxt in escapes:
                out += escapes[nxt]
            elif 0x30 <= nxt <= 0x37:
                digits = re.match(rb"[0-7]{1,3}", data[i:i + 3]).group()
                out.append(int(digits, 8) & 0xFF)
                i += len(digits) - 1
            elif nxt in (0x0A, 0x0D):
                pass  # a line continuation
            else:
                out.append(nxt)
        elif c == 0x28:
            if depth:
                out.append(c)
            depth += 1
        elif c == 0x29:
            depth -= 1
            if depth == 0:
                return bytes(out)
            out.append(c)
        else:
            out.append(c)
        i += 1
    raise ValueError("an unterminated string in the PDF")


def _pdf_subject(data: bytes) -> str | None:
    for m in re.finditer(rb"/Subject\s*\(", data):
        raw = _pdf_string(data, m.end() - 1)
        if raw.startswith(b"\xfe\xff"):
            return raw[2:].decode("utf-16-be")
        return raw.decode("latin-1")
    return None


def _svg_description(data: bytes) -> str | None:
    import xml.etree.ElementTree as ET
    root = ET.fromstring(data)
    for el in root.iter("{http://purl.org/dc/elements/1.1/}description"):
        return el.text
    return None


# --------------------------------------------------------------------------
# Reading it back
# --------------------------------------------------------------------------
class NoProvenance(ValueError):
    """The file or folder holds no provenance record."""


class DamagedRecord(NoProvenance):
    """The file holds a provenance record that lacks a field or has one of
    another kind: damaged or made by hand, not read as a good one."""


# The fields every record has, with their kinds (None: may be null).
_FIELDS = {"command": (list,), "set": (dict,), "params": (dict, type(None)),
           "params_source": (dict, type(None)), "work": (dict, type(None)),
           "library": (dict,), "package": (dict,), "versions": (dict,)}


def checked(rec: dict, where: str) -> dict:
    """`rec`, after checking its fields' kinds (DamagedRecord names the first
    that is missing or wrong)."""
    for field, kinds in _FIELDS.items():
        if field not in rec:
            raise DamagedRecord(f"{where}: a damaged provenance record: it lacks {field!r}")
        if not isinstance(rec[field], kinds):
            raise DamagedRecord(f"{where}: a damaged provenance record: its {field!r} is "
                                f"{type(rec[field]).__name__}")
    if not all(isinstance(c, str) for c in rec["command"]):
        raise DamagedRecord(f"{where}: a damaged provenance record: its command is not a "
                            f"list of words")
    return rec


def _from_mapping(obj) -> dict | None:
    """The record inside a decoded output: itself, its ``provenance``, or
    that of its ``metadata`` (recursively, JSON text decoded)."""
    if isinstance(obj, str):
        try:
            obj = json.loads(obj)
        except ValueError:
            return None
    if not isinstance(obj, Mapping):
        return None
    if obj.get("format") == FORMAT:
        return dict(obj)
    for key in (KEY, "metadata"):
        if key in obj:
            found = _from_mapping(obj[key])
            if found is not None:
                return found
    return None


def _from_text(text: str) -> dict | None:
    """A record in comment lines (`comment_lines`) of a text table."""
    m = re.search(r"^\W{0,4}\s*" + KEY + r": (\{.*\})\s*(-->)?\s*$", text, re.M)
    return _from_mapping(m.group(1)) if m else None


def _from_zarr(path: str) -> dict | None:
    import zarr
    group = zarr.open_group(path, mode="r")
    attrs = dict(group.attrs)
    return _from_mapping(attrs)


def read_text(text: str) -> dict:
    """The record in an output's text: JSON (``tbsm equilibria --json``'s
    output) or a table's comment lines; NoProvenance when there is none."""
    try:
        found = _from_mapping(json.loads(text))
    except ValueError:
        found = _from_text(text)
    if found is None:
        raise NoProvenance("the text carries no provenance record")
    return checked(found, "the text")


# The start of the files read through their libraries (an .npz, netCDF),
# and the most of any other file read whole.
LARGE_KINDS = (b"PK\x03\x04", b"\x89HDF\r\n\x1a\n", b"CDF\x01", b"CDF\x02")
READ_LIMIT = 256 << 20

# The record files of the commands' folders (a grid's, --along's, a regime
# diagram's): damaged, the folder is, whatever its other files carry.
FOLDER_RECORDS = ("metadata.json", "equilibria_along.json", "regimes.json")


def _check_json(path: str) -> None:
    try:
        with open(path, "rb") as f:
            json.loads(f.read().decode("utf-8"))
    except ValueError as e:
        raise NoProvenance(f"{path}: damaged, not JSON ({e}): the folder's record cannot be "
                           f"read") from None


def read(path: str | os.PathLike) -> dict:
    """The provenance record of any tbsm output.

    Parameters
    ----------
    path : str or os.PathLike
        A grid's folder or its metadata.json or omega.npz; an equilibria or
        along JSON (``--json`` output saved, or ``-o``'s record); a regime
        diagram's folder, JSON or netCDF file; a table (CSV, LaTeX,
        Markdown: the ``provenance:`` comment line); a figure (PNG, PDF,
        SVG); a sweep store; a download from the explorer.

    Raises
    ------
    NoProvenance
        Nothing there carries a record.
    OSError
        The path cannot be read.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        if any(os.path.exists(os.path.join(path, n)) for n in (".zgroup", ".zattrs",
                                                                 "zarr.json")):
            try:
                found = _from_zarr(path)
            except (ValueError, KeyError) as e:  # zarr's errors are ValueErrors
                raise NoProvenance(f"{path}: a damaged store, whose attributes cannot be "
                                   f"read ({type(e).__name__}: {e})") from None
            if found is not None:
                return checked(found, path)
        names = sorted(os.listdir(path))
        order = ["metadata.json"] + [n for n in names if n.endswith(".json")] + \
            [n for n in names if not n.endswith(".json")]
        for name in dict.fromkeys(order):
            full = os.path.join(path, name)
            if name in FOLDER_RECORDS and os.path.isfile(full):
                _check_json(full)
            if os.path.isfile(full):
                try:
                    return read(full)
                except DamagedRecord:
                    if name in FOLDER_RECORDS:
                        raise
                    continue
                except (NoProvenance, ValueError, OSError):
                    continue
        raise NoProvenance(f"{path}: no file there carries a provenance record")
    from ._files import FileError, read_capped
    if not stat.S_ISREG(os.stat(path).st_mode):  # a device or a pipe: no output of ours
        raise FileError(errno.EINVAL, "not a regular file")
    with open(path, "rb") as f:
        data = f.read(16)
    # A netCDF file or an archive is read by its library, by its path (it
    # may be large); figures, tables and records are small.
    if not data.startswith(LARGE_KINDS):
        data = read_capped(path, READ_LIMIT)
    try:
        found = _from_bytes(path, data)
    except (ValueError, SyntaxError, EOFError, KeyError, IndexError, zlib.error,
            zipfile.BadZipFile) as e:
        # A figure, archive or XML file cut short or damaged: its record
        # cannot be trusted, whatever part of it survives.
        raise NoProvenance(f"{path}: damaged, no record can be read from it "
                           f"({type(e).__name__}: {e})") from None
    if found is None:
        raise NoProvenance(f"{path}: carries no provenance record")
    return checked(found, path)


def _from_bytes(path: str, data: bytes) -> dict | None:
    """The record in a file's bytes, by the file's kind; None when it has none."""
    found = None
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        texts = _png_text(data)
        # Its own chunk, or the standard Description chunk holding the record.
        found = _from_mapping(texts.get(PNG_KEY)) or _from_mapping(texts.get("Description"))
    elif data.startswith(b"%PDF"):
        found = _from_mapping(_pdf_subject(data))
    elif data.startswith(b"PK\x03\x04"):  # .npz
        import numpy as np
        with np.load(path, allow_pickle=False) as npz:
            for key in (KEY, "metadata"):
                if key in npz.files:
                    found = _from_mapping(str(npz[key]))
                    if found is not None:
                        break
    elif data.startswith((b"\x89HDF\r\n\x1a\n", b"CDF\x01", b"CDF\x02")):  # netCDF
        import xarray as xr
        with xr.open_dataset(path) as ds:
            found = _from_mapping(dict(ds.attrs))
    elif b"<svg" in data[:4096]:
        found = _from_mapping(_svg_description(data))
    else:
        text = data.decode("utf-8", "replace")
        try:
            found = _from_mapping(json.loads(text))
        except ValueError:
            found = _from_text(text)
    return found


# --------------------------------------------------------------------------
# Making an output again
# --------------------------------------------------------------------------
def rerun_argv(rec: Mapping, params_file: str | os.PathLike | None = None,
               replace: Mapping[str, str] | None = None) -> list[str]:
    """The command line that makes the output again from its record alone.

    The recorded command, with its parameter file replaced by `params_file`
    when one is given (where the record's 22 values are to be written
    first, `write_params`) or when the file no longer holds the bytes
    recorded (then `params_file` is needed); a record computed from
    the bundled baseline gets ``--set`` for every field whose value the
    current baseline does not have.  `replace` maps other arguments (an
    output folder) to new ones; the command's first two words stay.
    """
    argv = [os.fspath(a) for a in rec["command"]]
    replace = dict(replace or {})
    src = rec.get("params_source") or {}
    cwd = rec.get("cwd") or os.getcwd()
    if src.get("name") == "file":
        full = src.get("abspath") or os.path.join(cwd, src["path"])
        unchanged = False
        try:
            unchanged = file_sha256(full) == src.get("sha256")
        except OSError:
            pass
        if not unchanged or params_file is not None:
            if params_file is None:
                raise ValueError(f"the parameter file '{full}' is gone or changed: give a "
                                 f"params_file to write the recorded values into")
            for a in argv[2:]:
                if os.path.normpath(os.path.join(cwd, a)) == os.path.normpath(full):
                    replace.setdefault(a, os.fspath(params_file))
    # The command and its subcommand stay; the arguments after them change.
    argv = argv[:2] + [replace.get(a, a) for a in argv[2:]]
    if src.get("name") == "baseline" and rec.get("params"):
        from .params import Params
        # What the recorded command computes with today: the bundled
        # baseline with the command's own --set values over it.
        now = Params.baseline().replace(**(rec.get("set") or {})).as_dict()
        for field, value in rec["params"].items():
            if now.get(field) != value:
                argv += ["--set", f"{field}={value!r}"]
    return argv


def params_text(rec: Mapping) -> str:
    """The record's 22 values as the text of a JSON parameter file."""
    return to_json(rec["params"]) + "\n"


def write_params(rec: Mapping, path: str | os.PathLike) -> None:
    """Writes the record's 22 values as a JSON parameter file, in one rename."""
    from ._files import atomic_write_text
    atomic_write_text(path, params_text(rec))


__all__ = ["FORMAT", "KEY", "NoProvenance", "DamagedRecord", "comment_lines", "figure_metadata", "read",
           "record", "rerun_argv", "savefig", "to_json", "write_params"]

