"""PostgreSQL for the SQL store tests: Debian's server binaries, a throw-away cluster on 127.0.0.1.

The server refuses to run as root, so when the suite runs as root the cluster is created and run as the
``postgres`` system user (made by the Debian package) in a data directory that user owns.
"""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from tests.support.ports import free_port, wait_for_port
from tests.support.processes import apt_install, run, spawn, stop_process

DATABASE = "tovu_test"


def _server_bin() -> Path | None:
    versions = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"), key=lambda p: int(p.parent.parent.name))
    return versions[-1].parent if versions else None


def _install() -> Path:
    bin_dir = _server_bin()
    if bin_dir is not None:
        return bin_dir
    apt_install("postgresql")
    bin_dir = _server_bin()
    if bin_dir is None:
        raise RuntimeError("the postgresql package installed no server under /usr/lib/postgresql")
    return bin_dir


class PostgresService:
    name = "postgres"

    def __init__(self) -> None:
        self.process: subprocess.Popen | None = None
        self.data_dir: Path | None = None

    def _as_owner(self) -> dict:
        """Popen arguments that run a server binary as the cluster's owner."""
        if os.geteuid() != 0:
            return {}
        return {"user": "postgres", "group": pwd.getpwnam("postgres").pw_gid, "extra_groups": []}

    def start(self, workdir: Path) -> dict[str, str]:
        bin_dir = _install()
        # The orchestrator's work directory belongs to root with mode 0700, which the postgres user cannot
        # enter; the cluster gets a directory of its own.
        self.data_dir = Path(tempfile.mkdtemp(prefix="tovu-postgres-"))
        as_owner = self._as_owner()
        if as_owner:
            owner = pwd.getpwnam("postgres")
            os.chown(self.data_dir, owner.pw_uid, owner.pw_gid)
        initdb = run(
            [str(bin_dir / "initdb"), "-D", str(self.data_dir), "-U", "postgres", "-A", "trust", "-E", "UTF8",
             "--no-sync", "--no-instructions"],
            cwd=self.data_dir, capture_output=True, **as_owner,
        )
        if initdb.returncode != 0:
            raise RuntimeError(f"initdb exited with {initdb.returncode}: {initdb.stderr.decode().strip()}")
        port = free_port()
        log = open(self.data_dir / "server.log", "wb")
        # SIGINT is the server's fast shutdown: it ends the sessions, then exits.
        self.process = spawn(
            [str(bin_dir / "postgres"), "-D", str(self.data_dir), "-p", str(port), "-h", "127.0.0.1",
             "-k", str(self.data_dir), "-c", "fsync=off", "-c", "synchronous_commit=off",
             "-c", "full_page_writes=off", "-c", "max_connections=300"],
            cwd=self.data_dir, stdout=log, stderr=subprocess.STDOUT, stop_signal=signal.SIGINT, stop_timeout=30,
            **as_owner,
        )
        log.close()
        wait_for_port(port, timeout=60, process=self.process)
        # The port opens before the server accepts sessions; retry until the database can be created.
        deadline = time.monotonic() + 60
        while True:
            created = run(
                [str(bin_dir / "createdb"), "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", DATABASE],
                cwd=self.data_dir, capture_output=True, **as_owner,
            )
            if created.returncode == 0:
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"could not create the test database: {created.stderr.decode().strip()}")
            time.sleep(0.2)
        return {"TOVU_TEST_POSTGRES_URL": f"postgresql+psycopg://postgres@127.0.0.1:{port}/{DATABASE}"}

    def stop(self) -> None:
        process, self.process = self.process, None
        stop_process(process)
        if self.data_dir is not None:
            shutil.rmtree(self.data_dir, ignore_errors=True)
            self.data_dir = None


SERVICE = PostgresService()
