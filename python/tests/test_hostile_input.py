"""The command line under hostile input: parameter files nested deeply or
naming a key twice, a huge --num, negative numbers in exponent form, and
the library's debug lines kept for the failure's message instead of coming
first on stderr."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

import tbsm
from tbsm import _stderr

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _tbsm(*args, timeout=120):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    r = subprocess.run([sys.executable, "-m", "tbsm", *args], capture_output=True, text=True,
                       env=env, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    base = tbsm.Params.baseline()
    near = base.replace(rho=0.99999999)
    made = {
        "deep.json": "[" * 100_000,
        "deep.toml": "rho = " + "[" * 100_000,
        "deep_object.json": '{"a": ' * 50_000 + "1" + "}" * 50_000,
        "dup.json": base.to_json().replace('"rho": 0.4,', '"rho": 0.4, "rho": 0.5,'),
        "dup_other.json": base.to_json().replace('"x": 0.3', '"x": 0.3, "x": 0.3'),
        "near.toml": near.to_toml(),
    }
    for name, text in made.items():
        (d / name).write_text(text)
    return d


def test_bad_parameter_files_are_one_line_in_every_command(files):
    cases = [  # (file, words of the one line)
        ("deep.json", "not valid JSON: nested too deeply"),
        ("deep.toml", "not valid TOML: nested too deeply"),
        ("deep_object.json", "not valid JSON: nested too deeply"),
        ("dup.json", "not valid JSON: the key 'rho' appears twice"),
        ("dup_other.json", "not valid JSON: the key 'x' appears twice"),
    ]
    commands = [("eval", "-p", "{}", "0.5", "0.5"), ("grid", "{}", "-n", "3", "--no-plot", "-q",
                                                    "-o", "{out}"),
                ("equilibria", "{}"), ("explore", "{}", "--no-browser", "--port", "1")]
    for name, words in cases:
        path = str(files / name)
        for command in commands:
            args = [a.format(path, out=str(files / "out")) for a in command]
            code, out, err = _tbsm(*args)
            assert code == 2, (args, err)
            lines = err.splitlines()
            assert len(lines) == 1 and lines[0].startswith(f"tbsm {command[0]}: {path}: {words}")
            assert "Traceback" not in err and out == ""


def test_a_duplicate_key_is_refused_by_the_reader_as_toml_refuses_it(files):
    with pytest.raises(tbsm.ParamsError) as err:
        tbsm.Params.load(files / "dup.json")
    assert err.value.field == "rho"
    toml = files / "dup.toml"
    toml.write_text(tbsm.Params.baseline().to_toml() + "rho = 0.5\n")
    with pytest.raises(tbsm.ParamsError, match="not valid TOML"):
        tbsm.Params.load(toml)


def test_along_takes_negative_numbers_in_any_form_and_bounds_num():
    cases = [  # (START, STOP, --num, exit status, words on stderr or stdout)
        ("-1e-3", "1", "2", None, "certified equilibria along price_slope from -0.001 to 1"),
        ("-1E-3", "-1e-4", "2", None, "from -0.001 to -0.0001"),
        ("-.5", "1", "2", None, "from -0.5 to 1"),
        ("-inf", "1", "2", 2, "--along needs finite START < STOP, not -inf 1.0"),
        ("-nan", "1", "2", 2, "--along needs finite START < STOP"),
        ("0", "1", "1000000000", 2, "argument --num: must be at most 100000, not 1000000000"),
        ("0", "1", "100001", 2, "must be at most 100000"),
        ("0", "1", "1", 2, "must be at least 2"),
    ]
    for start, stop, num, code, words in cases:
        got, out, err = _tbsm("equilibria", "--along", "price_slope", start, stop, "--num", num)
        assert "expected 3 arguments" not in err and "Traceback" not in err, (start, err)
        if code is None:  # a negative price_slope: parsed, then the library's own verdict
            assert (words in out) if got == 0 else "the model failed" in err, (start, out, err)
        else:
            assert got == code and words in err, (start, stop, num, err)


def test_the_library_debug_line_follows_the_failure_message(files):
    code, out, err = _tbsm("equilibria", str(files / "near.toml"))
    lines = err.splitlines()
    assert code == 1 and lines[0] == "tbsm equilibria: the model failed with status 5 in " \
                                     "tbsm_equilibria", err
    debug = [k for k, line in enumerate(lines) if "# error debug:" in line]
    chain = [k for k, line in enumerate(lines) if "gsl error @" in line]
    assert debug and chain and min(debug) > max(chain), err  # after the whole chain
    assert all(lines[k].startswith("  # error debug: x0 = ") for k in debug)


def test_library_output_keeps_debug_lines_and_passes_the_rest_on(capfd):
    with _stderr.opened() as output:
        mark = output.mark()
        os.write(2, b"progress 10%\r")
        os.write(2, b"# error debug: x0 = 1, y0 = nan; x1 = 2, y1 = nan\n")
        os.write(2, b"an ordinary line\n# error deb")
        os.write(2, b"ug: x0 = 3, y0 = nan; x1 = 4, y1 = nan\n#not debug\n")
        os.write(2, b"from python\n")
        got = output.since(mark)
        again = output.since(output.mark())
    err = capfd.readouterr().err
    assert got == ["# error debug: x0 = 1, y0 = nan; x1 = 2, y1 = nan",
                   "# error debug: x0 = 3, y0 = nan; x1 = 4, y1 = nan"] and again == []
    assert err == "progress 10%\ran ordinary line\n#not debug\nfrom python\n"
    assert _stderr.current() is None  # closed: file descriptor 2 is the terminal's again


# Seed values of the stopped search: their sets take about 0.8 s, the
# branches through them about 3 s more, so that a stop at 2 s or later
# comes while the branches are followed.
STOPPED_NUM = 2001


def _stopped_cases(files):
    fold = tbsm.Params.baseline().replace(price_slope=2.1)
    fold.save(files / "fold.toml")
    return fold, ["equilibria", str(files / "fold.toml"), "--along", "rho", "-0.9", "0.9",
                  "--num", str(STOPPED_NUM), "--json"]


@pytest.mark.parametrize("how, status, words", [
    ("budget", 1, "after 2 s, its time budget (--budget)"),
    ("SIGINT", 130, "by SIGINT"),
    ("SIGTERM", 143, "by SIGTERM"),
])
def test_along_stopped_by_its_budget_or_a_signal_prints_what_it_computed(files, how, status,
                                                                          words):
    """The record whose bisections ran for minutes, with seed values enough
    that a stop 2 s in finds it at the sets along the field whatever the
    machine (its branches follow 201 values in about 2 s, too close to the
    stop to be stopped reliably while they run; the explorer's tests stop a
    panel there): it ends with the certified sets at the values it
    reached."""
    import json
    import signal
    import time
    fold, args = _stopped_cases(files)
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    extra = ["--budget", "2"] if how == "budget" else ["--budget", "0"]
    p = subprocess.Popen([sys.executable, "-m", "tbsm", *args, *extra], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    if how != "budget":
        time.sleep(2.5)  # into the sets at the values
        os.kill(p.pid, getattr(signal, how))
    out, err = p.communicate(timeout=120)
    assert p.returncode == status, err
    assert err.splitlines()[-1].startswith("tbsm equilibria: ") and words in err, err
    assert "Traceback" not in err
    record = json.loads(out)
    values = record["values"]
    assert 0 < record["stopped"]["computed"] == len(values) < STOPPED_NUM
    assert record["stopped"]["message"].startswith("stopped at rho = ") and \
        words in record["stopped"]["message"]
    got = {(e["value"], e["pa"], e["pb"]) for e in record["equilibria"]}
    want = {(v, e.pa, e.pb) for v in values for e in tbsm.equilibria(fold.replace(rho=v))}
    assert got == want


def test_the_filter_thread_takes_no_signal_meant_for_the_main_thread():
    """A signal the main thread blocks while it is ignored (as the sweeps do
    while their workers start) stays pending for it, not taken and dropped
    by the thread that reads file descriptor 2."""
    script = """if True:
        import os, signal, sys
        from tbsm import _stderr
        caught = []
        with _stderr.opened():
            signal.signal(signal.SIGTERM, lambda s, f: caught.append(s))
            before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            handler = signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.kill(os.getpid(), signal.SIGTERM)  # to the process: any thread not blocking it
            signal.signal(signal.SIGTERM, handler)
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
        print(caught)
    """
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 0 and r.stdout.strip() == "[15]", (r.stdout, r.stderr)


def test_a_terminal_behind_the_filter_still_gets_its_progress_bars():
    """Progress bars ask whether stderr is a terminal: behind the filter
    (file descriptor 2 a pipe) the answer is the terminal's."""
    import pty
    script = ("import os, sys; from tbsm import _stderr\n"
              "with _stderr.opened():\n"
              "    print(os.isatty(2), _stderr.isatty(), file=sys.stderr, flush=True)\n")
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    leader, follower = pty.openpty()
    try:
        r = subprocess.run([sys.executable, "-c", script], stderr=follower, env=env, timeout=60)
        os.close(follower)
        follower = None
        said = os.read(leader, 1000).decode()
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert r.returncode == 0 and said.split() == ["False", "True"], said


def test_a_command_runs_with_its_stderr_closed(files):
    """No file descriptor 2 to filter: the command runs as before (2>&-)."""
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    cases = [("params",), ("equilibria", str(files / "near.toml"))]  # (arguments), status
    for args, status in zip(cases, (0, 1)):
        r = subprocess.run(["bash", "-c", 'exec "$0" -m tbsm "$@" 2>&-', sys.executable, *args],
                           capture_output=True, text=True, env=env, timeout=60)
        assert r.returncode == status, (args, r.stdout[-300:])
