"""The test-server launcher: its options, and a stop at any moment that leaves no server and no work folder.

Each launcher here runs in a process of its own with TMPDIR set to a scratch folder: its work folder (and
PostgreSQL's data folder) are made there, and every process it starts inherits that TMPDIR, which is how the
tests find what is left. The launcher runs in a session of its own, so a signal sent to its process group reaches
none of the servers it started; without a terminal the command has a process group of its own, so such a signal
reaches the launcher alone. The tests with a terminal type their Ctrl-C into it.
"""

from __future__ import annotations

import os
import pty
import queue
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from tests.support import processes, services
from tests.support.env import required_env
from tests.support.readme import readme_example
from tests.support.services import UsageError, parse

ROOT = Path(__file__).resolve().parents[1]
KNOWN = ["chroma", "neo4j", "postgres", "redis"]

# Runs the launcher, optionally holding it half-way through the Redis server's start or stop so that a signal or
# a closed output can arrive right then, optionally in a session whose controlling terminal is its standard input.
# Usage: python -c LAUNCH HOLD TERMINAL LAUNCHER-ARGUMENTS...
LAUNCH = r"""
import fcntl, os, sys, termios, time
from tests.support import redis_service, services

hold, terminal = sys.argv.pop(1), sys.argv.pop(1)
if terminal:  # the launcher's process group is the terminal's foreground group, as in an interactive shell
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
if hold == "start":  # the server's process runs; its start has not returned
    def held_wait(port, timeout=60.0, host="127.0.0.1", process=None):
        print("HELD", file=sys.stderr, flush=True)
        process.wait()
        raise RuntimeError("stopped while starting")
    redis_service.wait_for_port = held_wait
elif hold == "stop":  # the command has ended; the server is being stopped
    real_stop = redis_service.RedisServer.stop
    def held_stop(self):
        print("HELD", file=sys.stderr, flush=True)
        time.sleep(1)
        real_stop(self)
    redis_service.RedisServer.stop = held_stop
sys.exit(services.main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["--only", "redis,neo4j", "--", "pytest", "-q"], (["redis", "neo4j"], ["pytest", "-q"])),
        (["--only=redis", "--", "pytest"], (["redis"], ["pytest"])),
        (["--only", "redis", "--only=postgres,redis", "--", "x"], (["redis", "postgres"], ["x"])),
        (["--only", " redis , ", "--", "x"], (["redis"], ["x"])),
        (["--", "pytest", "--", "-k", "x"], (None, ["pytest", "--", "-k", "x"])),
        (["pytest", "--only"], (None, ["pytest", "--only"])),  # no --: all of it is the command
    ],
)
def test_options(argv, expected):
    assert parse(argv, KNOWN) == expected


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--only", "nebula,redis,elasticsearch", "--", "x"], "nebula, elasticsearch; the services are chroma, neo4j,"),
        (["--only=Redis", "--", "x"], "no service named Redis"),
        (["--only", "--", "x"], "--only needs a name"),
        (["--only=", "--", "x"], "--only needs a name"),
        (["--only", ",", "--", "x"], "--only needs a name"),
        (["--onyl", "redis", "--", "x"], "unknown option '--onyl'"),
        (["--only", "redis", "x"], "the command goes after --"),
        (["--only", "redis", "--"], "no command to run"),
        ([], "no command to run"),
    ],
)
def test_refused_options(argv, message):
    with pytest.raises(UsageError) as refused:
        parse(argv, KNOWN)
    assert message in str(refused.value)


class FailingService:
    name = "broken"

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def start(self, workdir):
        raise self.error

    def stop(self) -> None:
        pass


@pytest.mark.parametrize(
    "error, report",
    [
        (
            RuntimeError("building the graph database launcher failed:\n[ERROR] no network\nError: exit 1\n"),
            "RuntimeError: building the graph database launcher failed:\n    [ERROR] no network\n    Error: exit 1",
        ),
        (TimeoutError("nothing listens on 127.0.0.1:5"), "TimeoutError: nothing listens on 127.0.0.1:5"),
        (KeyError(), "KeyError"),
    ],
)
def test_a_failed_start_is_reported_with_the_lines_of_its_cause(tmp_path, capsys, error, report):
    launcher = services.Launcher([FailingService(error)], tmp_path, [])
    assert launcher.start_all() is False
    assert capsys.readouterr().err == f"[services] broken failed to start: {report}\n"


def make_dry_run(*arguments: str) -> str:
    """What `make -n ARGUMENTS` would run, as if typed in a shell (not from within the make that runs the suite)."""
    env = {name: value for name, value in os.environ.items() if name not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    command = ["make", "--no-print-directory", "-n", *arguments]
    return subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, check=True).stdout


def test_make_bench_starts_the_servers_the_benchmarks_use():
    dry_run = make_dry_run("bench")
    launch = next(line for line in dry_run.splitlines() if "-m tests.support.services" in line)
    arguments = shlex.split(launch)
    only, _ = parse(arguments[arguments.index("tests.support.services") + 1 :], KNOWN)
    sources = "".join(path.read_text() for path in (ROOT / "benchmarks").glob("*.py"))
    assert sorted(only or KNOWN) == sorted(name for name in KNOWN if f"TOVU_TEST_{name.upper()}_" in sources)


@pytest.mark.parametrize("target", ["demo", "test"])
def test_a_first_install_says_first_how_long_it_takes(tmp_path, target):
    dry_run = make_dry_run(f"VENV={tmp_path / 'venv'}", target).splitlines()
    announcements = [line for line in dry_run if line.startswith("echo ")]
    message = "and installing the package with its extras (one to two minutes on a fresh machine)"
    assert announcements == [f'echo "Creating {tmp_path / "venv"} {message}"']
    assert dry_run[0] == announcements[0]  # before anything else


@pytest.fixture
def scratch():
    """A folder for one launcher's TMPDIR, readable by the postgres user; whatever the launcher left in it, and
    every process that still runs with it as TMPDIR, goes afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="tovu-launcher-test-"))
    folder.chmod(0o755)
    yield folder
    for pid in processes_under(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shutil.rmtree(folder, ignore_errors=True)


def processes_under(folder: Path) -> list[int]:
    """The running processes whose TMPDIR is `folder`."""
    needle = f"TMPDIR={folder}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if needle in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:  # gone, or a kernel thread
            pass
    return found


def names_of(pids: list[int]) -> list[str]:
    names = []
    for pid in pids:
        try:
            names.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()[:120])
        except OSError:
            pass
    return names


class Launcher:
    """One launcher in a session of its own, with or without a terminal; its standard error (with a terminal, all
    that the terminal shows) is read line by line as it comes."""

    def __init__(
        self, scratch: Path, hold: str, args: list[str], stdout=subprocess.DEVNULL, terminal: bool = False
    ) -> None:
        self.scratch = scratch
        if terminal:
            self.terminal, side = pty.openpty()
            streams = {"stdin": side, "stdout": side, "stderr": side}
        else:
            streams = {"stdin": subprocess.DEVNULL, "stdout": stdout, "stderr": subprocess.PIPE}
        self.process = subprocess.Popen(
            [sys.executable, "-c", LAUNCH, hold, "yes" if terminal else "", *args],
            cwd=ROOT,
            env=dict(os.environ, TMPDIR=str(scratch)),
            text=True,
            start_new_session=not terminal,
            **streams,
        )
        self.lines: queue.Queue = queue.Queue()
        self.stderr: list[str] = []
        if terminal:
            os.close(side)
            stream = open(self.terminal, encoding="utf-8", errors="replace")
        else:
            stream = self.process.stderr
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream) -> None:
        try:
            for line in stream:
                self.stderr.append(line)
                self.lines.put(line)
        except OSError:  # the terminal closed with its last process
            pass
        self.lines.put(None)

    def type_ctrl_c(self) -> None:
        os.write(self.terminal, b"\x03")

    def wait_for_line(self, text: str, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                break
            if text in line:
                return
        pytest.fail(f"the launcher never wrote {text!r}; it wrote:\n{''.join(self.stderr)}")

    def wait_for_process(self, name: str, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(command.startswith(name) for command in names_of(processes_under(self.scratch))):
                return
            time.sleep(0.05)
        pytest.fail(f"no {name} process started; the launcher wrote:\n{''.join(self.stderr)}")

    def send(self, signal_number: int, to_group: bool) -> None:
        if to_group:  # the launcher's process group: not the servers, nor a command in a group of its own
            os.killpg(self.process.pid, signal_number)
        else:
            os.kill(self.process.pid, signal_number)

    def finish(self, timeout: float = 60.0) -> int:
        """Wait for the launcher, then check that it left nothing behind; return its exit code."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail(f"the launcher did not end in {timeout} s; it wrote:\n{''.join(self.stderr)}")
        deadline = time.monotonic() + 5
        while processes_under(self.scratch) and time.monotonic() < deadline:
            time.sleep(0.1)
        text = "".join(self.stderr)
        assert names_of(processes_under(self.scratch)) == [], text
        assert sorted(path.name for path in self.scratch.iterdir()) == [], text  # work folders removed
        assert "Traceback" not in text
        return code


MARK = ["--", "sh", "-c", 'touch "$TMPDIR/command-ran"']  # the command must not run after a stop in the start


def test_unknown_name_is_refused_before_anything_starts(scratch):
    launcher = Launcher(scratch, "", ["--only", "nebula,elasticsearch", *MARK])
    assert launcher.finish() == 2
    assert "no service named nebula, elasticsearch; the services are chroma, neo4j, postgres, redis" in "".join(
        launcher.stderr
    )


@pytest.mark.parametrize(
    "hold, services, started, signal_number, to_group",
    [
        # Redis half-started (its process runs), PostgreSQL starting or up beside it.
        ("start", "redis,postgres", "HELD", signal.SIGINT, True),
        ("start", "redis,postgres", "HELD", signal.SIGTERM, False),
        ("start", "redis,postgres", "HELD", signal.SIGHUP, False),
        # The graph database's launcher runs and is not ready yet (a start of ten seconds or more); Redis is up.
        ("", "redis,neo4j", "java", signal.SIGINT, True),
    ],
)
def test_a_signal_during_the_start_stops_every_server(scratch, hold, services, started, signal_number, to_group):
    launcher = Launcher(scratch, hold, ["--only", services, *MARK])
    if started == "HELD":
        launcher.wait_for_line("HELD")
    else:
        launcher.wait_for_process(started)
    launcher.send(signal_number, to_group)
    assert launcher.finish() == 128 + signal_number
    assert f"{signal.Signals(signal_number).name} during the start: stopping the servers" in "".join(launcher.stderr)


@pytest.mark.parametrize(
    "command, signals, to_group",
    [
        ("exec sleep 600", [signal.SIGINT], True),  # to the launcher's group, which the command is not in
        ("exec sleep 600", [signal.SIGINT], False),  # the launcher alone: it passes the signal on
        ("exec sleep 600", [signal.SIGTERM], False),
        # A command that ignores the signal is killed on the second one.
        ("trap '' INT TERM; while :; do sleep 0.1; done", [signal.SIGTERM, signal.SIGINT], False),
    ],
)
def test_a_signal_while_the_command_runs_stops_it_then_the_servers(scratch, command, signals, to_group):
    launcher = Launcher(scratch, "", ["--only", "redis", "--", "sh", "-c", f"echo RUNNING >&2; {command}"])
    launcher.wait_for_line("RUNNING")
    for signal_number in signals:
        launcher.send(signal_number, to_group)
        time.sleep(0.3)
    assert launcher.finish() == 128 + signals[0]
    assert f"[services] {signals[0].name}: the " in "".join(launcher.stderr)


# The command's shell starts a grandchild and waits for it; a grandchild that outlived the launcher would show as a
# process still running with the test's TMPDIR.
GRANDCHILD = "echo RUNNING >&2; sleep 600; echo after"
# In a terminal, the launcher here is the session leader, whose end hangs the terminal up and so ends the
# grandchild anyway (in a shell the shell leads the session): this one outlives a hang-up.
HANGUP_PROOF_GRANDCHILD = "(trap '' HUP; exec sleep 600) & echo RUNNING >&2; wait; echo after"
# A grandchild that ignores SIGTERM too, which must still end once the command has.
DEAF_GRANDCHILD = "(trap '' TERM HUP; exec sleep 600) & echo RUNNING >&2; wait; echo after"
# A background job of a shell with job control, in a process group of its own: neither in the command's group nor
# in the launcher's, nor reached by the terminal's hang-up, which goes to the foreground group.
JOB_CONTROL_GRANDCHILD = "exec bash -c 'set -m; sleep 600 & echo RUNNING >&2; wait; echo after'"


@pytest.mark.parametrize(
    "command, signal_number, terminal",
    [
        (GRANDCHILD, signal.SIGTERM, False),
        (GRANDCHILD, signal.SIGHUP, False),
        (GRANDCHILD, signal.SIGINT, False),  # sent to the launcher alone
        (DEAF_GRANDCHILD, signal.SIGTERM, False),
        (HANGUP_PROOF_GRANDCHILD, signal.SIGTERM, True),  # the command shares the launcher's process group
        (DEAF_GRANDCHILD, signal.SIGTERM, True),
        (JOB_CONTROL_GRANDCHILD, signal.SIGTERM, False),
        (JOB_CONTROL_GRANDCHILD, signal.SIGTERM, True),
    ],
    ids=["term", "hup", "int", "term-ignored", "terminal-term", "terminal-term-ignored", "job", "terminal-job"],
)
def test_a_stop_reaches_what_the_command_started(scratch, command, signal_number, terminal):
    launcher = Launcher(scratch, "", ["--only", "redis", "--", "sh", "-c", command], terminal=terminal)
    launcher.wait_for_line("RUNNING")
    launcher.wait_for_process("sleep 600")
    launcher.send(signal_number, to_group=False)
    assert launcher.finish(timeout=30) == 128 + signal_number
    assert "after" not in "".join(launcher.stderr)


@pytest.mark.parametrize(
    "command, status, terminal",
    [
        ("sleep 600 & echo RUNNING >&2", 0, False),
        # Killed once the few seconds have passed; the command's own status is kept.
        ("(trap '' TERM HUP; exec sleep 600) & echo RUNNING >&2; exit 3", 3, False),
        # The command shares the launcher's process group; this one outlives the terminal's hang-up.
        ("(trap '' HUP; exec sleep 600) & echo RUNNING >&2; exit 5", 5, True),
        # A background job of a shell with job control, in a process group of its own.
        ("exec bash -c 'set -m; sleep 600 & echo RUNNING >&2; exit 4'", 4, False),
        ("exec bash -c 'set -m; sleep 600 & echo RUNNING >&2; exit 4'", 4, True),
    ],
    ids=["left-running", "left-running-deaf-to-term", "terminal-left-running", "job", "terminal-job"],
)
def test_what_a_command_that_ends_by_itself_left_running_is_stopped(scratch, command, status, terminal):
    launcher = Launcher(scratch, "", ["--only", "redis", "--", "sh", "-c", command], terminal=terminal)
    launcher.wait_for_line("RUNNING")
    assert launcher.finish(timeout=30) == status
    assert "the command ended and left processes running: stopping them" in "".join(launcher.stderr)


def test_output_closed_while_the_command_runs_ends_what_it_started(scratch):
    command = ["--only", "redis", "--", "sh", "-c", "echo ready; sleep 600; echo after"]
    launcher = Launcher(scratch, "", command, stdout=subprocess.PIPE)
    line = launcher.process.stdout.readline()
    launcher.wait_for_process("sleep 600")
    launcher.process.stdout.close()
    assert line == "ready\n"
    assert launcher.finish(timeout=30) == 128 + signal.SIGPIPE


def test_the_launchers_own_lines_go_to_standard_error(scratch):
    command = ["--only", "redis", "--", "sh", "-c", "echo out; sleep 600 & echo RUNNING >&2"]
    launcher = Launcher(scratch, "", command, stdout=subprocess.PIPE)
    assert launcher.finish(timeout=30) == 0
    assert launcher.process.stdout.read() == "out\n"
    lines = "".join(launcher.stderr)
    assert "[services] redis up" in lines and "[services] the command ended and left processes running" in lines


# Runs the launcher as `python -m` does, interrupting it while it imports its own modules.
# Usage: python -c EARLY LAUNCHER-ARGUMENTS...
EARLY = r"""
import os, runpy, signal, sys

class Interrupting:
    def find_spec(self, name, path=None, target=None):
        if name == "tests.support.processes":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None

sys.meta_path.insert(0, Interrupting())
runpy.run_module("tests.support.services", run_name="__main__", alter_sys=True)
"""


def test_an_interrupt_while_the_launcher_loads_ends_it_with_a_short_message(scratch):
    launched = subprocess.run(
        [sys.executable, "-c", EARLY, "--only", "redis", *MARK],
        cwd=ROOT,
        env=dict(os.environ, TMPDIR=str(scratch)),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (launched.returncode, launched.stderr) == (130, "[services] SIGINT before any server started\n")
    assert list(scratch.iterdir()) == []  # no work folder, and the command did not run


def test_signals_and_a_closed_output_while_the_servers_stop_do_not_cut_the_stop_short(scratch):
    launcher = Launcher(scratch, "stop", ["--only", "redis,postgres", "--", "true"], stdout=subprocess.PIPE)
    launcher.wait_for_line("HELD")
    launcher.process.stdout.close()
    launcher.send(signal.SIGINT, to_group=True)
    launcher.send(signal.SIGTERM, to_group=False)
    assert launcher.finish() == 0  # the command had ended well


def test_output_closed_during_the_start_stops_every_server(scratch):
    read, write = os.pipe()
    launcher = Launcher(scratch, "start", ["--only", "redis,postgres", *MARK], stdout=write)
    os.close(write)
    launcher.wait_for_line("HELD")
    os.close(read)  # Redis half-started, PostgreSQL starting or up
    assert launcher.finish() == 128 + signal.SIGPIPE
    assert "standard output closed during the start: stopping the servers" in "".join(launcher.stderr)


def test_output_closed_while_the_command_runs_stops_the_servers(scratch):
    launcher = Launcher(scratch, "", ["--only", "redis", "--", "yes"], stdout=subprocess.PIPE)
    lines = [launcher.process.stdout.readline() for _ in range(3)]  # as `| head -3` would
    launcher.process.stdout.close()
    assert lines == ["y\n", "y\n", "y\n"]
    assert launcher.finish() == 128 + signal.SIGPIPE  # the command's own end


def test_output_closed_while_a_silent_command_runs_ends_it_and_stops_the_servers(scratch):
    command = ["--only", "redis", "--", "sh", "-c", "echo ready; exec sleep 60"]
    launcher = Launcher(scratch, "", command, stdout=subprocess.PIPE)
    line = launcher.process.stdout.readline()  # as `| head -1` would
    launcher.process.stdout.close()
    assert line == "ready\n"
    assert launcher.finish(timeout=20) == 128 + signal.SIGPIPE
    assert "standard output closed: stopping the command, then the servers" in "".join(launcher.stderr)


def test_a_missing_server_fails_with_both_ways_to_start_it(monkeypatch):
    monkeypatch.delenv("TOVU_TEST_NEO4J_URI", raising=False)
    with pytest.raises(pytest.fail.Exception) as failed:
        required_env("TOVU_TEST_NEO4J_URI")
    this_file = os.environ["PYTEST_CURRENT_TEST"].split("::")[0]  # tests/test_services.py from the project root
    assert str(failed.value) == (
        "TOVU_TEST_NEO4J_URI is not set: the neo4j test server is not up. Run the suite with `make test`, which"
        f" starts every server (a part of it: `make test PYTEST_ARGS={this_file}`), or start just this server for a"
        f" run of your own: `.venv/bin/python -m tests.support.services --only neo4j -- .venv/bin/python -m pytest"
        f" {this_file}`"
    )


def test_the_readme_example_aimed_at_the_launchers_redis_runs(scratch):
    example = readme_example("TOVU_TEST_REDIS_URL", language="sh")
    script = example.replace(".venv/bin/python", shlex.quote(sys.executable))  # the interpreter of this run
    launched = subprocess.run(
        ["sh", "-c", script], cwd=ROOT, env=dict(os.environ, TMPDIR=str(scratch)), capture_output=True, text=True
    )
    assert (launched.returncode, launched.stdout) == (0, "Paris\n"), launched.stderr


# Counts the interrupts it gets (its sleep dies on each one), goes on for a while after the first, then says how
# many came.
COUNTING = (
    'n=0; trap \'n=$((n+1))\' INT; echo RUNNING >&2; while [ $n -eq 0 ]; do sleep 0.1; done; '
    'for i in 1 2 3 4 5 6 7 8; do sleep 0.1; done; echo "INTERRUPTS $n" >&2'
)


def test_ctrl_c_in_a_terminal_reaches_the_command_once_then_the_servers_stop(scratch):
    launcher = Launcher(scratch, "", ["--only", "redis", "--", "sh", "-c", COUNTING], terminal=True)
    launcher.wait_for_line("RUNNING")
    launcher.type_ctrl_c()
    launcher.wait_for_line("INTERRUPTS")
    assert launcher.finish() == 130
    assert "INTERRUPTS 1" in "".join(launcher.stderr)


def test_an_interrupt_sent_to_the_launcher_alone_in_a_terminal_reaches_the_command(scratch):
    launcher = Launcher(scratch, "", ["--only", "redis", "--", "sh", "-c", COUNTING], terminal=True)
    launcher.wait_for_line("RUNNING")
    launcher.send(signal.SIGINT, to_group=False)  # the command gets nothing from the terminal
    assert launcher.finish() == 130
    assert "INTERRUPTS 1" in "".join(launcher.stderr)


def test_ctrl_c_in_a_terminal_during_the_start_stops_every_server(scratch):
    launcher = Launcher(scratch, "start", ["--only", "redis,postgres", *MARK], terminal=True)
    launcher.wait_for_line("HELD")
    launcher.type_ctrl_c()
    assert launcher.finish() == 130


def test_a_process_being_started_when_the_stop_comes_is_stopped_too(monkeypatch):
    monkeypatch.setattr(processes, "_running", {})
    monkeypatch.setattr(processes, "_closed", False)
    created, release = threading.Event(), threading.Event()
    real_popen = subprocess.Popen

    def slow_popen(*args, **kwargs):  # the process exists; the start has not returned yet
        process = real_popen(*args, **kwargs)
        created.set()
        release.wait(10)
        return process

    monkeypatch.setattr(subprocess, "Popen", slow_popen)
    spawned = []
    starter = threading.Thread(target=lambda: spawned.append(processes.spawn(["sleep", "60"])))
    starter.start()
    assert created.wait(10)
    stopper = threading.Thread(target=processes.stop_all)
    stopper.start()
    time.sleep(0.3)  # the stop now waits for the start to be recorded
    release.set()
    starter.join(10)
    stopper.join(20)
    try:
        assert spawned[0].poll() == -signal.SIGTERM
    finally:
        spawned[0].kill()
        spawned[0].wait()
    with pytest.raises(processes.Cancelled):
        processes.spawn(["true"])
