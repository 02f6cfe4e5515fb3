"""Start the servers the suite talks to, run a command with their addresses, stop them afterwards.

Usage: python -m tests.support.services -- COMMAND [ARG ...]

Every module named ``*_service.py`` beside this file provides ``SERVICE``, an object with a ``name``, a
``start(workdir)`` method that starts the server on loopback and returns the environment variables through
which the tests find it, and a ``stop()`` method. The servers start in parallel; if any of them fails to
start, the others are stopped and the command does not run. ``--only NAME[,NAME...]`` before ``--`` starts
just the named servers (for running part of the suite by hand).
"""

from __future__ import annotations

import concurrent.futures
import importlib
import os
import pkgutil
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def discover() -> list:
    services = []
    for info in sorted(pkgutil.iter_modules([str(HERE)]), key=lambda info: info.name):
        if info.name.endswith("_service"):
            module = importlib.import_module(f"tests.support.{info.name}")
            services.append(module.SERVICE)
    return services


def _start(service, workdir: Path) -> dict[str, str]:
    began = time.monotonic()
    env = service.start(workdir)
    print(f"[services] {service.name} up in {time.monotonic() - began:.1f}s: {env}", flush=True)
    return env


def main(argv: list[str]) -> int:
    options, argv = (argv[: argv.index("--")], argv[argv.index("--") + 1 :]) if "--" in argv else ([], argv)
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2

    services = discover()
    if options[:1] == ["--only"] and len(options) == 2:
        wanted = set(options[1].split(","))
        services = [service for service in services if service.name in wanted]
    workdir = Path(tempfile.mkdtemp(prefix="tovu-services-"))
    started = []
    env = dict(os.environ)
    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(services))) as pool:
        futures = {pool.submit(_start, service, workdir / service.name): service for service in services}
        for future in concurrent.futures.as_completed(futures):
            service = futures[future]
            try:
                env.update(future.result())
                started.append(service)
            except Exception as error:  # report every failure, then stop what did start
                failed = True
                started.append(service)  # a half-started server may still hold a process
                print(f"[services] {service.name} failed to start: {error!r}", file=sys.stderr, flush=True)

    # Stop the servers on SIGTERM as on a normal exit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if failed:
            return 1
        return subprocess.call(argv, env=env)
    finally:
        for service in reversed(started):
            try:
                service.stop()
            except Exception as error:
                print(f"[services] {service.name} failed to stop cleanly: {error!r}", file=sys.stderr)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
