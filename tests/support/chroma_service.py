"""A Chroma server for the suite: the `chroma run` command of the installed chromadb package.

The server listens on a free loopback port and keeps its data in a temporary directory under the
orchestrator's work directory. The tests find it through TOVU_TEST_CHROMA_HOST and TOVU_TEST_CHROMA_PORT.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

from tests.support.ports import free_port, wait_for_port
from tests.support.processes import run, spawn, stop_process

ROOT = Path(__file__).resolve().parents[2]
HOST = "127.0.0.1"


def _ensure_chromadb() -> None:
    """Install the pinned chromadb into this interpreter when it is missing."""
    if importlib.util.find_spec("chromadb") is None:
        run(
            [sys.executable, "-m", "pip", "install", "--quiet", "-c", str(ROOT / "constraints.txt"), "chromadb"],
            check=True,
        )


def _command(data_dir: Path, port: int) -> list[str]:
    script = Path(sys.executable).with_name("chroma")
    args = ["run", "--path", str(data_dir), "--host", HOST, "--port", str(port)]
    if script.exists():
        return [str(script), *args]
    # No console script beside this interpreter: call the same entry point through the interpreter.
    launcher = "import sys; from chromadb.cli.cli import app; sys.argv[0] = 'chroma'; sys.exit(app())"
    return [sys.executable, "-c", launcher, *args]


class ChromaService:
    name = "chroma"

    def __init__(self) -> None:
        self._process: subprocess.Popen | None = None
        self._log = None

    def start(self, workdir: Path) -> dict[str, str]:
        _ensure_chromadb()
        workdir.mkdir(parents=True, exist_ok=True)
        data_dir = workdir / "data"
        data_dir.mkdir(exist_ok=True)
        port = free_port()
        self._log = open(workdir / "chroma.log", "wb")
        env = dict(os.environ, ANONYMIZED_TELEMETRY="False")
        self._process = spawn(
            _command(data_dir, port),
            stdout=self._log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
        )
        try:
            wait_for_port(port, timeout=60.0, host=HOST, process=self._process)
        except (TimeoutError, RuntimeError):
            code = self._process.poll()
            raise RuntimeError(f"chroma did not start (exit code {code}); see {workdir / 'chroma.log'}") from None
        return {"TOVU_TEST_CHROMA_HOST": HOST, "TOVU_TEST_CHROMA_PORT": str(port)}

    def stop(self) -> None:
        process, self._process = self._process, None
        try:
            stop_process(process)
        finally:
            if self._log is not None:
                self._log.close()
                self._log = None


SERVICE = ChromaService()
