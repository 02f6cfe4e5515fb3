"""Process and package helpers shared by the test-server launchers."""

from __future__ import annotations

import os
import signal
import subprocess


def apt_install(package: str) -> None:
    """Install one of Debian's packages, refreshing the package lists first only if the install fails."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "--no-install-recommends", package]
    if subprocess.run(install, env=env, capture_output=True).returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, capture_output=True, check=True)
        subprocess.run(install, env=env, capture_output=True, check=True)


def stop_process(
    process: subprocess.Popen | None, sig: int = signal.SIGTERM, timeout: float = 10.0, group: bool = False
) -> None:
    """Stop a server by its pid: send `sig` (to its process group when `group`), kill it if it outlives `timeout`.

    Does nothing for a process that was never started or has already exited.
    """
    if process is None or process.poll() is not None:
        return

    def send(signal_number: int) -> None:
        try:
            if group:
                os.killpg(process.pid, signal_number)
            else:
                os.kill(process.pid, signal_number)
        except ProcessLookupError:
            pass

    send(sig)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        process.wait(timeout=10)
