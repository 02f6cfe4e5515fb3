"""Start the servers the suite talks to, run a command with their addresses, stop them afterwards.

Usage: python -m tests.support.services [--only NAME[,NAME...]] -- COMMAND [ARG ...]

Every module named ``*_service.py`` beside this file provides ``SERVICE``, an object with a ``name``, a
``start(workdir)`` method that starts the server on loopback and returns the environment variables through
which the tests find it, and a ``stop()`` method. The servers start in parallel; if any of them fails to
start, the others are stopped and the command does not run. ``--only NAME[,NAME...]`` (or ``--only=NAME``)
before ``--`` starts just the named servers, for running a part of the suite by hand.

An interrupt (SIGINT), SIGTERM or SIGHUP at any moment, or a closed standard output, stops every server that is up
or starting and removes the work folder. While the command runs, the signal is passed on to it and to every
process it started (a Ctrl-C in the terminal reaches those in the terminal's foreground process group directly),
a closed output ends them, and the servers stop once the command has ended; what it started and left running is
killed after a few seconds, and a second signal kills them all at once. A command that ends by itself keeps its
exit status, and what it left running gets SIGTERM, then is killed after the same few seconds, before the servers
stop. Without a terminal the command runs in a process group of its own, to which the stop goes; with one it
shares the launcher's group, the shell's job, so that it keeps the terminal. What the command started counts
wherever it is in the launcher's session, in any process group (a background job of a shell with job control has
one of its own); a process that moved to a session of its own (setsid, a daemon) is left out, as the servers are,
and keeps running.

The launcher's own lines go to standard error: standard output holds only what the command writes.
"""

from __future__ import annotations

import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
REQUESTS: list[int] = []  # the stop signals received, in order


def note_stop_signals() -> None:
    """Have every stop signal only noted in REQUESTS (the loops below act on it), so that no exception ever cuts a
    clean-up short; a signal that is ignored, as under nohup, stays ignored."""
    for number in STOP_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, lambda number, _frame: REQUESTS.append(number))


# From the first line on, as the imports below take a good part of the start.
if __name__ == "__main__":
    note_stop_signals()

import ctypes
import importlib
import os
import pkgutil
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from tests.support import processes
from tests.support.processes import say

HERE = Path(__file__).resolve().parent

POLL_SECONDS = 0.1
# A Ctrl-C in the terminal reaches the command itself; the launcher passes it on only if the command is still
# running this long afterwards (the interrupt was then sent to the launcher alone).
TERMINAL_GRACE_SECONDS = 3.0
JOIN_SECONDS = 30.0
# What the command started and left running gets this long to end once the command has ended (after a stop, or
# after SIGTERM when it ended by itself), then is killed.
LEFTOVER_SECONDS = 5.0
PR_SET_CHILD_SUBREAPER = 36


class UsageError(Exception):
    """Options the launcher does not accept."""


class Stopped(Exception):
    """A stop request (a signal, a closed output) that ends the launcher with `code`."""

    def __init__(self, reason: str, code: int) -> None:
        super().__init__(reason)
        self.code = code


def discover() -> list:
    services = []
    for info in sorted(pkgutil.iter_modules([str(HERE)]), key=lambda info: info.name):
        if info.name.endswith("_service"):
            module = importlib.import_module(f"tests.support.{info.name}")
            services.append(module.SERVICE)
    return services


USAGE = "usage: python -m tests.support.services [--only NAME[,NAME...]] -- COMMAND [ARG ...]"


def parse(argv: list[str], known: list[str]) -> tuple[list[str] | None, list[str]]:
    """Split the arguments into the names given to --only (None without it) and the command after ``--``."""
    if "--" in argv:
        options, command = argv[: argv.index("--")], argv[argv.index("--") + 1 :]
    elif argv and argv[0].startswith("-"):
        raise UsageError("the command goes after --")
    else:
        options, command = [], argv
    if not command:
        raise UsageError("no command to run")
    only: list[str] | None = None
    while options:
        option = options.pop(0)
        if option == "--only" and options:
            value = options.pop(0)
        elif option.startswith("--only="):
            value = option[len("--only=") :]
        elif option == "--only":
            raise UsageError("--only needs a name")
        else:
            raise UsageError(f"unknown option {option!r}")
        names = [name.strip() for name in value.split(",") if name.strip()]
        if not names:
            raise UsageError("--only needs a name")
        unknown = [name for name in names if name not in known]
        if unknown:
            raise UsageError(f"--only: no service named {', '.join(unknown)}; the services are {', '.join(known)}")
        only = only or []
        only += [name for name in dict.fromkeys(names) if name not in only]
    return only, command


def signal_name(signal_number: int) -> str:
    return signal.Signals(signal_number).name


def describe(error: BaseException) -> str:
    """The error's kind and message, a message of several lines (a tool's output) kept as lines, indented."""
    lines = str(error).strip("\n").splitlines() or [""]
    first = f"{type(error).__name__}: {lines[0]}" if lines[0] else type(error).__name__
    return "\n".join([first, *(f"    {line}" for line in lines[1:])])


def has_terminal() -> bool:
    """True when this process has a controlling terminal."""
    try:
        os.close(os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY))
    except OSError:
        return False
    return True


def in_terminal_foreground() -> bool:
    """True when this process belongs to the foreground process group of its terminal, so that a Ctrl-C there
    reaches every process of the group, the command included."""
    try:
        tty = os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY)
    except OSError:  # no controlling terminal
        return False
    try:
        return os.tcgetpgrp(tty) == os.getpgrp()
    except OSError:
        return False
    finally:
        os.close(tty)


def become_subreaper() -> None:
    """Have the processes left without a parent below this one re-parented to it rather than to init (Linux)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def process_table() -> list[tuple[int, int, int, int]]:
    """(pid, parent pid, process group, session) of every process that runs, zombies left out."""
    table = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:  # gone meanwhile
            continue
        if fields[0] not in (b"Z", b"X"):
            table.append((int(entry), int(fields[1]), int(fields[2]), int(fields[3])))
    return table


class CommandGroup:
    """The command and what it started: the launcher's descendants in the launcher's session, whatever their
    process group (the command's own, the launcher's when it shares it with a terminal, or one of their own, as a
    background job of a shell with job control has). The launcher is their subreaper, so that what loses its
    parent stays among them. The servers, each in a session of its own, stay out, as does whatever moved to one."""

    def __init__(self, child: subprocess.Popen, shares_group: bool) -> None:
        self.child = child
        self.shares_group = shares_group

    def members(self) -> list[tuple[int, int]]:
        """(pid, process group) of each."""
        session = os.getsid(0)
        children: dict[int, list[tuple[int, int, int]]] = {}
        for pid, parent, group, pid_session in process_table():
            children.setdefault(parent, []).append((pid, group, pid_session))
        found, waiting = [], [os.getpid()]
        while waiting:
            for pid, group, pid_session in children.get(waiting.pop(), []):
                if pid_session == session:
                    found.append((pid, group))
                    waiting.append(pid)
        return found

    def left_running(self) -> bool:
        return bool(self.members())

    def send(self, signal_number: int) -> None:
        if not self.shares_group:
            # The command's own group at once, what joins it meanwhile included; the others one by one below.
            try:
                os.killpg(self.child.pid, signal_number)
            except ProcessLookupError:  # every member has ended
                pass
        # A process started after the look-up is the child of one that got the signal; on SIGKILL it comes to this
        # process, the subreaper, when its parent dies, and the next look-up finds it.
        for _ in range(20 if signal_number == signal.SIGKILL else 1):
            pids = [pid for pid, group in self.members() if self.shares_group or group != self.child.pid]
            for pid in pids:
                try:
                    os.kill(pid, signal_number)
                except ProcessLookupError:
                    pass
            if not pids:
                break
            time.sleep(0.05)


class Launcher:
    def __init__(self, services: list, workdir: Path, requests: list[int]) -> None:
        self.services = services
        self.workdir = workdir
        self.requests = requests  # the stop signals received, in order
        self.started: list = []
        self.threads: list[threading.Thread] = []
        self.env = dict(os.environ)

    def check(self) -> None:
        """Raise Stopped when a signal came or standard output was closed."""
        if self.requests:
            raise Stopped(f"{signal_name(self.requests[0])} during the start", 128 + self.requests[0])
        if processes.output_closed():
            raise Stopped("standard output closed during the start", 128 + signal.SIGPIPE)

    def start_all(self) -> bool:
        """Start the servers in parallel; True when every one is up."""
        results: queue.Queue = queue.Queue()

        def start(service) -> None:
            began = time.monotonic()
            try:
                env = service.start(self.workdir / service.name)
            except BaseException as error:  # reported by the main thread
                results.put((service, None, error, time.monotonic() - began))
            else:
                results.put((service, env, None, time.monotonic() - began))

        for service in self.services:
            self.check()
            thread = threading.Thread(target=start, args=(service,), name=f"start-{service.name}", daemon=True)
            thread.start()
            self.threads.append(thread)
        failed = False
        for _ in self.services:
            while True:
                self.check()
                try:
                    service, env, error, seconds = results.get(timeout=POLL_SECONDS)
                    break
                except queue.Empty:
                    pass
            if error is None:
                self.started.append(service)
                self.env.update(env)
                say(f"[services] {service.name} up in {seconds:.1f}s: {env}")
            else:
                failed = True
                say(f"[services] {service.name} failed to start: {describe(error)}")
        self.check()
        return not failed

    def run_command(self, command: list[str]) -> int:
        """Run the command, passing stop signals on to it and to every process it started, and return its exit
        status. Once it has ended, what it started and left running is given LEFTOVER_SECONDS to end, then killed;
        when it ended by itself, with no stop, what it left gets SIGTERM first."""
        self.check()
        # With a terminal the command stays in this process group, the shell's job: the terminal's Ctrl-C reaches
        # it and all it started, it can read the terminal (a debugger, a prompt), and Ctrl-Z, fg and bg move it
        # with the launcher. Without one it gets a process group of its own, and a stop goes to that group, and to
        # what the command started in other groups.
        shares_group = has_terminal()
        become_subreaper()  # what the command leaves without a parent stays among this process's descendants
        try:
            child = subprocess.Popen(command, env=self.env, process_group=None if shares_group else 0)
        except OSError as error:
            say(f"[services] cannot run {command[0]}: {error}")
            return 127
        command_group = CommandGroup(child, shares_group)
        handled = 0
        passed_on = False
        output_closed = False
        grace_until = None  # while set, the command is given time to end on the terminal's own Ctrl-C
        code = None
        leftover_until = None  # once set, the command has ended after a stop and what it left is given time to end
        while True:
            if code is None:
                try:
                    code = child.wait(timeout=POLL_SECONDS)
                except subprocess.TimeoutExpired:
                    pass
            if code is not None:
                if not command_group.left_running():
                    break
                if leftover_until is None:
                    leftover_until = time.monotonic() + LEFTOVER_SECONDS
                    if not (self.requests or output_closed):
                        # The command ended by itself: what it left running is stopped as after a stop.
                        say("[services] the command ended and left processes running: stopping them")
                        command_group.send(signal.SIGTERM)
                elif time.monotonic() > leftover_until:
                    command_group.send(signal.SIGKILL)
                    break
                time.sleep(POLL_SECONDS)
            if not output_closed and processes.output_closed():
                # The reader has gone (`| head`): a command that writes would meet it on its next line, one that
                # does not would keep the servers up for nothing.
                output_closed = True
                say("[services] standard output closed: stopping the command, then the servers")
                command_group.send(signal.SIGTERM)
            for signal_number in self.requests[handled:]:
                handled += 1
                if handled == 1:
                    say(f"[services] {signal_name(signal_number)}: the servers stop once the command ends")
                if passed_on or grace_until is not None:  # asked again: do not wait for the command any longer
                    command_group.send(signal.SIGKILL)
                elif signal_number == signal.SIGINT and shares_group and in_terminal_foreground():
                    grace_until = time.monotonic() + TERMINAL_GRACE_SECONDS
                else:
                    command_group.send(signal_number)
                    passed_on = True
            if grace_until is not None and not passed_on and time.monotonic() > grace_until:
                command_group.send(signal.SIGINT)
                passed_on = True
        if output_closed:
            return 128 + signal.SIGPIPE
        if self.requests:
            if not handled:  # the command ended on the signal before the loop saw it
                say(f"[services] {signal_name(self.requests[0])}: the command ended; stopping the servers")
            return 128 + self.requests[0]
        return 128 - code if code < 0 else code

    def stop_all(self) -> None:
        """Stop every server, those still starting included, wait for the starts to end, remove the work folder."""
        processes.close()  # nothing starts from now on
        for service in reversed(self.started):
            self.stop(service)
        processes.stop_all()  # the servers still starting, and their builds or installs
        deadline = time.monotonic() + JOIN_SECONDS
        for thread in self.threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
        for service in self.services:
            if service not in self.started:
                self.stop(service)  # what a failed or cut-short start left behind (files, logs)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def stop(self, service) -> None:
        try:
            service.stop()
        except Exception as error:
            say(f"[services] {service.name} failed to stop cleanly: {error!r}")


def main(argv: list[str]) -> int:
    note_stop_signals()
    requests = REQUESTS
    services = discover()
    known = [service.name for service in services]
    try:
        only, command = parse(argv, known)
    except UsageError as error:
        say(f"[services] {error}\n{USAGE}")
        return 2
    if only is not None:
        services = [service for service in services if service.name in only]

    if requests:  # while the modules loaded
        say(f"[services] {signal_name(requests[0])} before any server started")
        return 128 + requests[0]
    launcher = Launcher(services, Path(tempfile.mkdtemp(prefix="tovu-services-")), requests)
    try:
        if not launcher.start_all():
            return 1
        return launcher.run_command(command)
    except Stopped as stop:
        say(f"[services] {stop}: stopping the servers")
        return stop.code
    finally:
        launcher.stop_all()
        if requests or processes.output_closed():
            say("[services] servers stopped")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
