"""Process and package helpers shared by the test-server launchers.

Every process a launcher starts (a server, a build, an install) goes through `spawn` or `run`. Each gets a
session of its own, so that a Ctrl-C in the terminal reaches tests/support/services.py, which stops the servers
in order, and not the servers themselves; and each is recorded from the moment it exists, so that `stop_all` can
stop whatever is still running, a server half-way through its start included. Once `close` has been called,
`spawn` starts nothing more.

The launchers' own lines go through `say`, to standard error, so that standard output holds only what the command
writes; `output_closed` reports a standard output whose reader has gone (say, the output piped into `head -3`).
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import threading


class Cancelled(RuntimeError):
    """Raised by `spawn` once the launcher is stopping."""


_lock = threading.Lock()
_closed = False
_running: dict[int, tuple[subprocess.Popen, int, float]] = {}  # pid -> (process, stop signal, stop timeout)


def spawn(
    args: list[str], *, stop_signal: int = signal.SIGTERM, stop_timeout: float = 10.0, **popen_args
) -> subprocess.Popen:
    """Start `args` in a session of its own and record it, with the signal and the time-out that stop it."""
    with _lock:  # held across the start, so that `close` never misses a process that is being started
        if _closed:
            raise Cancelled(f"not starting {args[0]}: the test servers are being stopped")
        process = subprocess.Popen(args, start_new_session=True, **popen_args)
        _running[process.pid] = (process, stop_signal, stop_timeout)
    return process


def run(
    args: list[str], *, check: bool = False, timeout: float | None = None, capture_output: bool = False, **popen_args
) -> subprocess.CompletedProcess:
    """`subprocess.run` through `spawn`: a run that `stop_all` stops is reported as a failed run."""
    if capture_output:
        popen_args.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process = spawn(args, **popen_args)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        stop_process(process)  # after a time-out; otherwise it only forgets the finished process
    if check and process.returncode:
        raise subprocess.CalledProcessError(process.returncode, args, stdout, stderr)
    return subprocess.CompletedProcess(args, process.returncode, stdout, stderr)


def stop_process(process: subprocess.Popen | None) -> None:
    """Stop a process that `spawn` started: send its stop signal to its process group, kill the group if the
    process outlives its time-out, then forget it.

    Does nothing for a process that was never started; a process that has already exited is only forgotten.
    """
    if process is None:
        return
    with _lock:
        _, stop_signal, stop_timeout = _running.get(process.pid, (None, signal.SIGTERM, 10.0))
    if process.poll() is None:
        _signal_group(process, stop_signal)
        try:
            process.wait(timeout=stop_timeout)
        except subprocess.TimeoutExpired:
            _signal_group(process, signal.SIGKILL)
            process.wait(timeout=10)
    with _lock:
        if _running.get(process.pid, (None,))[0] is process:
            del _running[process.pid]


def _signal_group(process: subprocess.Popen, signal_number: int) -> None:
    try:
        os.killpg(process.pid, signal_number)
    except (ProcessLookupError, PermissionError):
        pass


def close() -> None:
    """Refuse every later `spawn`."""
    global _closed
    with _lock:
        _closed = True


def stop_all() -> None:
    """Close, then stop every recorded process that is still running."""
    close()
    with _lock:
        processes = [process for process, _, _ in _running.values()]
    for process in processes:
        stop_process(process)


_stdout_closed = threading.Event()


def say(line: str) -> None:
    """Print one line to standard error, never raising when it is closed."""
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):  # a closed pipe (EPIPE), or a stream that was closed
        # What is left in the stream's buffer goes nowhere, rather than failing again when Python exits.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stderr.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass


def output_closed() -> bool:
    """True once standard output is a pipe whose reader has gone, though the launchers write nothing there."""
    if _stdout_closed.is_set():
        return True
    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), 0)  # no events asked for: only errors and hang-ups are reported
        if any(events & select.POLLERR for _, events in poller.poll(0)):
            _stdout_closed.set()
    except (OSError, ValueError):
        pass
    return _stdout_closed.is_set()


def apt_install(package: str) -> None:
    """Install one of Debian's packages, refreshing the package lists first only if the install fails."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "--no-install-recommends", package]
    # SIGINT, with time to finish, lets apt-get leave the package database consistent.
    stopping = {"stop_signal": signal.SIGINT, "stop_timeout": 120.0}
    if run(install, env=env, capture_output=True, **stopping).returncode != 0:
        run(["apt-get", "update"], env=env, capture_output=True, check=True, **stopping)
        run(install, env=env, capture_output=True, check=True, **stopping)
