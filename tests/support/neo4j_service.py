"""The graph database server for the suite: the embedded launcher in tests/support/neo4j/, run with java.

The launcher is a small Maven project; it is built (``mvn package``, offline first so that a warm local
repository needs no network) only when its build output is missing or older than its sources. The server
listens for Bolt on a free 127.0.0.1 port, keeps its files in the service's work directory, has the APOC core
procedures loaded and authentication on with the user and password below.
"""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

from tests.support.ports import free_port
from tests.support.processes import run, say, spawn, stop_process

PROJECT = Path(__file__).resolve().parent / "neo4j"
TARGET = PROJECT / "target"
CLASSPATH_FILE = TARGET / "classpath.txt"
PLUGIN_DIR = TARGET / "plugins"
BUILT_STAMP = TARGET / ".built"  # touched after each successful build
MAIN_CLASS = "tovu.testsupport.Neo4jLauncher"
READY = re.compile(r"TOVU-NEO4J-READY (bolt://\S+)")

USER = "neo4j"
PASSWORD = "tovu-test-password"

# A cold start (JIT, system database, default database) takes about ten seconds; allow for a slow machine.
START_TIMEOUT = 120.0
BUILD_TIMEOUT = 1200.0
STOP_TIMEOUT = 20.0
BIND_ATTEMPTS = 3
JAVA_OPTIONS = ["-Xms256m", "-Xmx1g", "-XX:+UseSerialGC", "-Xss2m"]


def _sources() -> list[Path]:
    return [PROJECT / "pom.xml", *sorted((PROJECT / "src").rglob("*.java"))]


def _is_built() -> bool:
    """True when a build newer than the sources left the classes, the plugin jars and every jar on the
    recorded class path in place."""
    main_class = TARGET / "classes" / (MAIN_CLASS.replace(".", "/") + ".class")
    if not (BUILT_STAMP.is_file() and main_class.is_file() and CLASSPATH_FILE.is_file()):
        return False
    built_at = BUILT_STAMP.stat().st_mtime
    if any(source.stat().st_mtime > built_at for source in _sources()):
        return False
    if not any(PLUGIN_DIR.glob("apoc-core-*.jar")):
        return False
    entries = CLASSPATH_FILE.read_text().strip().split(os.pathsep)
    return all(Path(entry).exists() for entry in entries if entry)


def build() -> None:
    """Build the launcher unless it is already built; one build at a time across processes."""
    TARGET.mkdir(parents=True, exist_ok=True)
    with open(TARGET / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _is_built():
            return
        BUILT_STAMP.unlink(missing_ok=True)
        log = TARGET / "build.log"
        say(
            "[services] neo4j: building the test server with Maven, on the first run only (seconds when Maven's"
            " local repository holds Neo4j and APOC, minutes when it must download them, about 165 MB)"
        )
        # Offline first: with the dependencies already in the local repository this needs no network.
        for offline in (True, False):
            command = ["mvn", "-B", "-q", *(["-o"] if offline else []), "package"]
            with open(log, "w") as out:
                code = run(
                    command, cwd=PROJECT, stdout=out, stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT
                ).returncode
            if code == 0:
                BUILT_STAMP.touch()
                if _is_built():
                    return
                BUILT_STAMP.unlink()
        raise RuntimeError(f"building the graph database launcher failed:\n{_tail(log)}")


def _tail(path: Path, lines: int = 40) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no output)"


class Neo4jService:
    name = "neo4j"

    def __init__(self) -> None:
        self.process: subprocess.Popen | None = None
        self._output = None

    def start(self, workdir: Path) -> dict[str, str]:
        build()
        workdir.mkdir(parents=True, exist_ok=True)
        log = workdir / "launcher.log"
        # The free port may be taken by someone else before the launcher binds it; then try another one.
        for attempt in range(1, BIND_ATTEMPTS + 1):
            self._launch(workdir, free_port(), log)
            try:
                uri = self._wait_ready(log)
                break
            except RuntimeError:
                if attempt == BIND_ATTEMPTS or "Address already in use" not in log.read_text(errors="replace"):
                    raise
                self.stop()
                shutil.rmtree(workdir / "home", ignore_errors=True)
        return {
            "TOVU_TEST_NEO4J_URI": uri,
            "TOVU_TEST_NEO4J_USER": USER,
            "TOVU_TEST_NEO4J_PASSWORD": PASSWORD,
        }

    def _launch(self, workdir: Path, port: int, log: Path) -> None:
        classpath = os.pathsep.join([str(TARGET / "classes"), CLASSPATH_FILE.read_text().strip()])
        command = [
            "java",
            *JAVA_OPTIONS,
            "-cp",
            classpath,
            MAIN_CLASS,
            str(port),
            str(workdir / "home"),
            str(PLUGIN_DIR),
            USER,
            PASSWORD,
        ]
        self._output = open(log, "w")
        # SIGTERM lets the launcher shut its databases down; the files are thrown away anyway, so a launcher that
        # takes too long is killed.
        self.process = spawn(
            command, cwd=workdir, stdout=self._output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            stop_timeout=STOP_TIMEOUT,
        )

    def _wait_ready(self, log: Path) -> str:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            ready = READY.search(log.read_text(errors="replace"))
            if ready:
                return ready.group(1)
            if self.process.poll() is not None:
                raise RuntimeError(
                    f"the graph database launcher exited with {self.process.returncode}:\n{_tail(log)}"
                )
            time.sleep(0.2)
        raise TimeoutError(f"the graph database was not ready in {START_TIMEOUT} s:\n{_tail(log)}")

    def stop(self) -> None:
        process, self.process = self.process, None
        stop_process(process)
        if self._output is not None:
            self._output.close()
            self._output = None


SERVICE = Neo4jService()
