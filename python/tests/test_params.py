"""The parameter record: layout, baseline, files in and out, bad files."""
import ctypes
import json
import math
import os
import re
import threading

import pytest

import tbsm
from conftest import REPO
from tbsm.params import CParams


def test_fields_follow_the_c_record():
    assert len(tbsm.FIELDS) == 22 and ctypes.sizeof(CParams) == 22 * 8
    assert CParams.rho.offset == 9 * 8 and CParams.x.offset == 21 * 8
    assert tuple(f.name for f in tbsm.Params.__dataclass_fields__.values()) == tbsm.FIELD_NAMES
    assert all(doc and "\n" not in doc for _, doc in tbsm.FIELDS)
    if REPO is not None:  # the same names in the same order as the public header
        header = open(os.path.join(REPO, "include", "tbsm.h"), encoding="utf-8").read()
        body = re.search(r"typedef struct tbsm_params \{(.*?)\} tbsm_params;", header, re.S)
        assert tuple(re.findall(r"double (\w+);", body.group(1))) == tbsm.FIELD_NAMES


@pytest.mark.skipif(REPO is None, reason="outside the repository")
def test_bundled_baseline_equals_the_repository_baseline():
    with open(os.path.join(REPO, "data", "baseline.json"), encoding="utf-8") as f:
        assert tbsm.Params.baseline().as_dict() == json.load(f)


def test_record_reaches_the_library_in_order(base):
    # Each field set to its index + 1 and read back through the C record.
    p = tbsm.Params(*[float(i + 1) for i in range(22)])
    c = p.to_c()
    raw = (ctypes.c_double * 22).from_buffer_copy(bytes(c))
    assert list(raw) == [float(i + 1) for i in range(22)]
    # And the library sees rho and x where it should: eps*(k) = (k - rho x)/s.
    q = base.replace(rho=0.6, x=0.5)
    assert tbsm.lowlevel.eps_star(1.0, q) == pytest.approx((1.0 - 0.3) / 0.8, rel=1e-15)


AWKWARD = dict(sigma1=0.1, sigma2=1.0 / 3.0, gamma2=-0.0, price_base=1e-300, kdag_base=-2.5e300,
               cap_a=123456789.123456789, x=5e-324)


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_files_round_trip_bit_for_bit(tmp_path, base, suffix):
    p = base.replace(**AWKWARD)
    path = tmp_path / f"p{suffix}"
    p.save(path)
    q = tbsm.Params.load(path)
    assert all(math.copysign(1, getattr(q, n)) == math.copysign(1, getattr(p, n))
               and getattr(q, n) == getattr(p, n) for n in tbsm.FIELD_NAMES)


def test_toml_is_commented_and_readable_by_tomllib(base):
    import tomllib
    text = base.to_toml()
    assert tomllib.loads(text) == base.as_dict()
    for name, doc in tbsm.FIELDS:
        assert f"# {doc}\n{name} = " in text


def _write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


BAD = [
    # (file name, how to change the baseline, text expected in the message)
    ("missing.json", lambda d: d.pop("rho2"), "missing field 'rho2'"),
    ("unknown.json", lambda d: d.update(rho3=0.1), "unknown field 'rho3'"),
    ("string.json", lambda d: d.update(x="0.3"), "field 'x' must be a number"),
    ("bool.toml", lambda d: d.update(w_cap=True), "field 'w_cap' must be a number"),
    ("nested.toml", lambda d: d.update(q_1={"v": 1}), "field 'q_1' must be a number"),
]


@pytest.mark.parametrize("name, change, message", BAD)
def test_bad_files_name_the_field(tmp_path, base, name, change, message):
    data = base.as_dict()
    change(data)
    if name.endswith(".json"):
        text = json.dumps(data)
    else:
        def value(v):
            if isinstance(v, bool):
                return "true" if v else "false"
            if isinstance(v, dict):
                return "{ v = 1 }"
            return repr(v)
        text = "".join(f"{k} = {value(v)}\n" for k, v in data.items())
    path = _write(tmp_path, name, text)
    with pytest.raises(tbsm.ParamsError, match=re.escape(message)):
        tbsm.Params.load(path)


@pytest.mark.parametrize("name, text, message", [
    ("broken.json", "{ \"rho\": 0.4,", "not valid JSON"),
    ("broken.toml", "rho = = 0.4\n", "not valid TOML"),
    ("list.json", "[1, 2]", "expected a table"),
])
def test_malformed_files(tmp_path, name, text, message):
    with pytest.raises(tbsm.ParamsError, match=message):
        tbsm.Params.load(_write(tmp_path, name, text))


def test_unreadable_file(tmp_path):
    with pytest.raises(tbsm.ParamsError, match="cannot read parameter file"):
        tbsm.Params.load(tmp_path / "absent.toml")


BIG = "1" + "0" * 400
HUGE = "1" + "0" * 5000


@pytest.mark.parametrize("name, text, message", [
    ("big.toml", f"x = {BIG}\n", "field 'x' does not fit a double"),
    ("bigfloat.toml", "x = 1e400\n", "field 'x' does not fit a double"),
    ("big.json", f'{{"x": {BIG}}}', "field 'x' does not fit a double"),
    ("bigfloat.json", '{"x": -1e400}', "field 'x' does not fit a double"),
    ("huge.json", f'{{"x": {HUGE}}}', "field 'x' does not fit a double"),
    ("huge.toml", f"x = {HUGE}\n", "not valid TOML: a number too long to read"),
    ("nan.toml", "x = nan\n", "field 'x' is nan"),
    ("inf.toml", "x = -inf\n", "field 'x' is -inf"),
    ("nan.json", '{"x": NaN}', "field 'x' is nan"),
    ("inf.json", '{"x": Infinity}', "field 'x' is inf"),
])
def test_numbers_a_double_cannot_hold_or_nonfinite_are_refused(tmp_path, base, name, text,
                                                               message):
    """Every other field valid: the one named is the problem."""
    others = {k: v for k, v in base.as_dict().items() if k != "x"}
    if name.endswith(".json"):
        body = json.dumps(others)[:-1] + ", " + text[1:]
    else:
        body = "".join(f"{k} = {v!r}\n" for k, v in others.items()) + text
    with pytest.raises(tbsm.ParamsError, match=re.escape(message)):
        tbsm.Params.load(_write(tmp_path, name, body))


def test_records_built_in_code_may_hold_nonfinite_values(base):
    p = base.replace(w_cap=math.nan)  # the library carries it through to NaN objectives
    assert math.isnan(p.to_c().w_cap)
    with pytest.raises(tbsm.ParamsError, match="field 'w_cap' is nan"):
        tbsm.Params.from_mapping(p.as_dict())
    with pytest.raises(tbsm.ParamsError, match="JSON cannot hold"):
        p.to_json()


@pytest.mark.parametrize("path, message", [
    ("/dev/zero.json", "cannot read parameter file"),
    ("/dev/zero", "must end in .toml or .json"),
    ("params", "must end in .toml or .json"),
    ("params.txt", "must end in .toml or .json"),
])
def test_only_toml_and_json_files_by_suffix(tmp_path, base, path, message):
    with pytest.raises(tbsm.ParamsError, match=re.escape(message)):
        tbsm.Params.load(path if path.startswith("/") else tmp_path / path)
    with pytest.raises(tbsm.ParamsError, match=re.escape("must end in .toml or .json")):
        base.save(tmp_path / "params.txt")
    assert tbsm.params.file_format("A.TOML") == "TOML"


def test_devices_and_endless_input_are_not_read(tmp_path):
    link = tmp_path / "zero.toml"
    link.symlink_to("/dev/zero")
    with pytest.raises(tbsm.ParamsError, match="not a regular file"):
        tbsm.Params.load(link)
    big = tmp_path / "big.toml"
    big.write_bytes(b"# " + b"x" * tbsm.params.MAX_FILE_BYTES + b"\n")
    with pytest.raises(tbsm.ParamsError, match="too long for a parameter file"):
        tbsm.Params.load(big)
    # A pipe that never ends: reading stops at the limit.
    fifo = tmp_path / "endless.toml"
    os.mkfifo(fifo)
    writer = threading.Thread(target=_write_forever, args=(fifo,))
    writer.start()
    with pytest.raises(tbsm.ParamsError, match="too long for a parameter file"):
        tbsm.Params.load(fifo)
    writer.join()


def _write_forever(path):
    fd = os.open(path, os.O_WRONLY)
    try:
        while True:
            os.write(fd, b"#" * 65536)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)
