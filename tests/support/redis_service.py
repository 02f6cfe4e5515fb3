"""A throw-away Redis server on loopback for the Redis cache store's tests.

Uses Debian's `redis-server` (installed with apt-get when missing), with no persistence, on a free port. The
tests find it through TOVU_TEST_REDIS_URL, e.g. "redis://127.0.0.1:PORT/0".
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

from tests.support.ports import free_port, wait_for_port
from tests.support.processes import apt_install, spawn, stop_process

ENV_VAR = "TOVU_TEST_REDIS_URL"


def redis_server_binary() -> str:
    """Return the path of `redis-server`, installing Debian's package first when it is missing."""
    found = shutil.which("redis-server")
    if found:
        return found
    apt_install("redis-server")
    found = shutil.which("redis-server")
    if not found:
        raise RuntimeError("redis-server is still missing after installing the redis-server package")
    return found


class RedisServer:
    """One redis-server process on 127.0.0.1, started and stopped by its pid."""

    name = "redis"

    def __init__(self) -> None:
        self.process: subprocess.Popen | None = None
        self.port: int | None = None
        self._log = None

    def start(self, workdir: Path, port: int | None = None) -> dict[str, str]:
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        binary = redis_server_binary()
        self.port = port or free_port()
        self._log = open(workdir / "redis.log", "ab")
        self.process = spawn(
            [
                binary,
                "--bind", "127.0.0.1",
                "--port", str(self.port),
                "--save", "",
                "--appendonly", "no",
                "--dir", str(workdir),
                "--daemonize", "no",
                "--protected-mode", "yes",
            ],
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        try:
            wait_for_port(self.port, timeout=20, process=self.process)
        except Exception:
            self.stop()
            raise
        return {ENV_VAR: f"redis://127.0.0.1:{self.port}/0"}

    def stop(self) -> None:
        process, self.process = self.process, None
        if self._log is not None:
            self._log.close()
            self._log = None
        stop_process(process)

    def kill(self) -> None:
        """Kill the server at once, as a crash would."""
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        self.stop()


SERVICE = RedisServer()


if __name__ == "__main__":  # a quick manual check: start, report, stop
    import tempfile

    began = time.monotonic()
    print(SERVICE.start(Path(tempfile.mkdtemp(prefix="tovu-redis-"))), f"{time.monotonic() - began:.2f}s")
    SERVICE.stop()
