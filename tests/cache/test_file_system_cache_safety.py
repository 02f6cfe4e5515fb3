"""File-system cache store: unsafe keys and versions, atomic writes, several stores and processes on one directory."""

import contextlib
import errno
import fcntl
import gzip
import json
import logging
import os
import pickle
import queue
import random
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from tovu_datastore.cache_data_store import file_system_cache_data_store
from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

REPO = Path(__file__).resolve().parents[2]

# Keys that name no file directly inside the version directory.
UNSAFE_KEYS = ["a/b", "../escape", "../../escape", "/tmp/escape", "nul\0byte"]


def tree(path):
    """Every file and directory under `path`, relative to it."""
    return sorted(str(p.relative_to(path)) for p in Path(path).rglob("*"))


@pytest.fixture
def store(tmp_path):
    return FileSystemCacheDataStore(str(tmp_path / "cache"))


@pytest.mark.parametrize("key", UNSAFE_KEYS)
def test_unsafe_key_never_reaches_outside_the_version_dir(tmp_path, store, key, caplog):
    caplog.set_level(logging.WARNING, logger="FileSystemCacheDataStore")
    # Plant files where a naive join of the key would land, to show they are neither read nor removed.
    planted = [tmp_path / "cache" / "escape.json.gz", tmp_path / "escape.json.gz"]
    for path in planted:
        path.write_bytes(b"planted")
    before = tree(tmp_path)
    store.store("ok", "v")

    with pytest.raises(ValueError, match="^Invalid cache key: "):
        store.store(key, "v")
    assert store.retrieve(key) is None
    # No file can have the key's name, so like a key with no entry it is skipped; the other key still goes.
    store.delete([key, "ok"])
    assert [r.getMessage() for r in caplog.records] == [
        f"Cache data for key '{key}' does not exist, skipping deletion"
    ]

    assert tree(tmp_path) == before
    assert all(path.read_bytes() == b"planted" for path in planted)


@pytest.mark.parametrize("fmt", ["json", "pickle"])
def test_empty_and_dot_keys_are_plain_entries(tmp_path, fmt):
    store = FileSystemCacheDataStore(str(tmp_path / "cache"), serialization_format=fmt)
    version_dir = tmp_path / "cache" / "1.0.0"
    extension = store.compression_extension
    for key in ["", ".", ".."]:
        store.store(key, f"value of {key!r}")
    names = [f".{extension}", f"..{extension}", f"...{extension}"]
    # Plain files inside the version directory, and nothing anywhere else.
    assert tree(tmp_path) == sorted(["cache", "cache/1.0.0"] + [f"cache/1.0.0/{name}" for name in names])
    assert sorted(store.retrieve_all_keys()) == ["", ".", ".."]
    assert [store.retrieve(key) for key in ["", ".", ".."]] == ["value of ''", "value of '.'", "value of '..'"]

    # An entry written by another writer under such a name reads back, and delete removes only its own file.
    record = {"data": "plain", "expire_time": None}
    if fmt == "json":
        (version_dir / f"..{extension}").write_bytes(gzip.compress(json.dumps(record).encode()))
    else:
        (version_dir / f"..{extension}").write_bytes(gzip.compress(pickle.dumps(record)))
    assert store.retrieve(".") == "plain"
    store.delete([".", ""])
    assert os.listdir(version_dir) == [f"...{extension}"]
    assert store.retrieve_all_keys() == [".."]


def test_key_that_is_not_text_uses_its_text_form(store, tmp_path):
    store.store(42, "v")
    assert os.listdir(tmp_path / "cache" / "1.0.0") == ["42.json.gz"]
    assert store.retrieve(42) == store.retrieve("42") == "v"


@pytest.mark.parametrize(
    "version", ["", ".", "..", "a/b", "../up", "/tmp/abs", "x\0y", Path(".."), Path("../up"), Path("/tmp/abs")]
)
def test_unsafe_version_is_refused_before_touching_the_disk(tmp_path, version):
    root = tmp_path / "cache"
    FileSystemCacheDataStore(str(root)).store("k", "v")
    before = tree(tmp_path)
    with pytest.raises(ValueError, match="^Invalid cache version: "):
        FileSystemCacheDataStore(str(root), cache_version=version)
    assert tree(tmp_path) == before


def test_version_given_as_a_path_keeps_its_entries_from_one_store_to_the_next(tmp_path):
    root = tmp_path / "cache"
    FileSystemCacheDataStore(str(root), cache_version=Path("2")).store("k", "v")
    store = FileSystemCacheDataStore(str(root), cache_version=Path("2"))
    assert (store.retrieve("k"), store.cache_version, os.listdir(root)) == ("v", "2", ["2"])


@pytest.mark.parametrize("fmt, bad_value", [("json", {1, 2}), ("pickle", lambda: None)])
def test_value_that_fails_to_encode_keeps_the_previous_entry(tmp_path, fmt, bad_value):
    store = FileSystemCacheDataStore(str(tmp_path / "cache"), serialization_format=fmt)
    store.store("k", "previous")
    before = tree(tmp_path)
    with pytest.raises(Exception):
        store.store("k", bad_value)
    assert store.retrieve("k") == "previous"
    assert tree(tmp_path) == before


@contextlib.contextmanager
def file_size_limit(limit):
    """Let this process write at most `limit` bytes into any file: longer writes fail with "File too large"."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


# Each sets up one way for a write to fail and gives the key and value to write and the context to write in.
def file_at_version_dir(store):
    shutil.rmtree(store.current_version_dir)
    Path(store.current_version_dir).write_text("not a directory")
    return "k", "v", contextlib.nullcontext()


def link_to_a_removed_directory(store):
    # A version directory that cannot be made again: the cache directory is a link to a directory that is gone.
    shutil.rmtree(store.cache_dir)
    os.symlink(os.path.join(os.path.dirname(store.cache_dir), "gone"), store.cache_dir)
    return "k", "v", contextlib.nullcontext()


def directory_at_entry_path(store):
    os.mkdir(os.path.join(store.current_version_dir, "d.pkl.gz"))
    return "d", "v", contextlib.nullcontext()


def name_too_long(store):
    return "x" * 250, "v", contextlib.nullcontext()


def disk_refuses_content(store):
    # The interpreter ignores SIGXFSZ, so a write past the limit fails with EFBIG rather than ending the process.
    return "k", os.urandom(100_000), file_size_limit(16_384)


@pytest.mark.parametrize(
    "make_failure, text",
    [
        (file_at_version_dir, "[Errno 20] Not a directory: '{path}'"),
        (link_to_a_removed_directory, "[Errno 2] No such file or directory: '{path}'"),
        (directory_at_entry_path, "[Errno 21] Is a directory: '{path}'"),
        (name_too_long, "[Errno 36] File name too long: '{path}'"),
        (disk_refuses_content, "[Errno 27] File too large"),
    ],
    ids=[
        "file-at-version-directory",
        "link-to-a-removed-directory",
        "directory-at-entry",
        "name-too-long",
        "file-too-large",
    ],
)
def test_failed_write_names_the_entry_and_leaves_nothing_behind(tmp_path, caplog, make_failure, text):
    store = FileSystemCacheDataStore(str(tmp_path / "cache"), serialization_format="pickle")
    store.store("k", "previous")
    key, value, limit = make_failure(store)
    path = os.path.join(store.current_version_dir, f"{key}.pkl.gz")
    before = tree(tmp_path)
    with limit, pytest.raises(OSError) as raised:
        store.store(key, value)
    assert str(raised.value) == text.format(path=path)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Failed to store cache data in '{path}' due to {raised.value}"
    ]
    # No temporary file is left, and the entry that was there is untouched.
    assert tree(tmp_path) == before
    if make_failure not in (file_at_version_dir, link_to_a_removed_directory):
        assert store.retrieve("k") == "previous"


@pytest.mark.parametrize(
    "step, lock",
    [("create-temporary", "flock"), ("rename", "flock"), ("rename", "no-fcntl")],
)
@pytest.mark.parametrize("remover", ["build", "clear"])
def test_version_directory_removed_in_the_middle_of_a_write_is_made_again(tmp_path, monkeypatch, step, lock, remover):
    cache_dir = tmp_path / "cache"
    other = FileSystemCacheDataStore(str(cache_dir), cache_version="2")
    store = FileSystemCacheDataStore(str(cache_dir), cache_version="1")
    if lock == "no-fcntl":
        monkeypatch.setattr(file_system_cache_data_store, "fcntl", None)
    name = {"create-temporary": "open", "rename": "replace"}[step]
    real = getattr(os, name)
    removed = []

    def remove_first(path, *args, **kwargs):
        # A store of version 2 removes the directory between the write's steps: the temporary file is about to
        # be made in the open directory, or to be renamed over the entry.
        if not removed and os.fspath(path).endswith(".tmp"):
            removed.append(path)
            if remover == "build":
                FileSystemCacheDataStore(str(cache_dir), cache_version="2")
            else:
                other.clear()
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, name, remove_first)
    store.store("k", "v")
    monkeypatch.undo()
    assert removed
    assert store.retrieve("k") == "v"
    # The temporary file of the first attempt went with the directory; nothing else is left.
    assert tree(cache_dir) == ["1", "1/k.json.gz", "2"]


@pytest.mark.parametrize("size", [5_000, 100_000], ids=["flushed-on-close", "written-at-once"])
def test_failed_write_without_fcntl_leaves_nothing_behind(tmp_path, monkeypatch, size):
    store = FileSystemCacheDataStore(str(tmp_path / "cache"), serialization_format="pickle")
    store.store("k", "previous")
    before = tree(tmp_path)
    # As on a system without it; a short value stays in the file's buffer until the file is closed.
    monkeypatch.setattr(file_system_cache_data_store, "fcntl", None)
    with file_size_limit(1_000), pytest.raises(OSError, match=r"^\[Errno 27\] File too large"):
        store.store("k", os.urandom(size))
    assert tree(tmp_path) == before
    assert store.retrieve("k") == "previous"


# Child processes run this script: python -c SCRIPT ROLE CACHE_DIR SECONDS
CHILD = textwrap.dedent(
    """
    import logging, os, sys, time
    from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    role, cache_dir, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    store = FileSystemCacheDataStore(cache_dir, serialization_format="pickle")
    deadline = time.monotonic() + seconds

    if role == "big-writer":
        # Rewrites one key over and over with large values until killed.
        i = 0
        while True:
            i += 1
            store.store("big", (i, os.urandom(4_000_000)))
            print(i, flush=True)
    elif role == "killed-writer":
        # Past this many bytes in one file the kernel ends the process, in the middle of its write.
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16_384, resource.RLIM_INFINITY))
        store.store("big", (1, os.urandom(100_000)))
    elif role == "big-reader":
        misses = reads = 0
        while time.monotonic() < deadline:
            reads += 1
            if store.retrieve("big") is None:
                misses += 1
        print(reads, misses)
    elif role == "expiring-writer":
        # Each round writes fresh keys that expire within a second, and deletes some older ones.
        round_ = 0
        while time.monotonic() < deadline:
            round_ += 1
            for i in range(20):
                store.store(f"r{round_}-{i}", i, ttl=1)
            if round_ > 3:
                store.delete([f"r{round_ - 3}-{i}" for i in range(0, 20, 2)])
            time.sleep(0.05)
    elif role == "lister":
        while time.monotonic() < deadline:
            for key in store.retrieve_all_keys():
                store.retrieve(key)
    elif role == "race-reader":
        # One line per round, "OP DELAY": wait DELAY seconds (busy), read key k by OP, answer "done".
        store = FileSystemCacheDataStore(cache_dir)
        print("ready", flush=True)
        for line in sys.stdin:
            op, delay = line.split()
            end = time.perf_counter() + float(delay)
            while time.perf_counter() < end:
                pass
            store.retrieve("k") if op == "retrieve" else store.retrieve_all_keys()
            print("done", flush=True)
    elif role == "paused-lookup":
        # Looks key k up, stopping where the expired entry is loaded and again inside its removal: each stop says
        # so on stdout and waits for a line on stdin.
        class Paused(FileSystemCacheDataStore):
            def _delete_if_expired(self, *args):
                print("loaded", flush=True)
                sys.stdin.readline()
                return super()._delete_if_expired(*args)

            def _holds_expired_entry(self, *args):
                expired = super()._holds_expired_entry(*args)
                print("inside", flush=True)
                sys.stdin.readline()
                return expired

        print(Paused(cache_dir).retrieve("k"), flush=True)
    elif role == "outlived-writer":
        # A worker of the old version: once another process has removed its version directory, its cached calls
        # miss and store. Prints the number of calls made, what it reads of its first entry and its key count.
        store.store("before", 0)
        print("ready", flush=True)
        sys.stdin.readline()
        calls = []

        @store.cache()
        def square(x):
            calls.append(x)
            return x * x

        assert [square(n % 100) for n in range(200)] == [(n % 100) ** 2 for n in range(200)]
        print(len(calls), store.retrieve("before"), len(store.retrieve_all_keys()), flush=True)
    """
)


def child(role, cache_dir, seconds=0.0):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, role, str(cache_dir), str(seconds)],
        cwd=REPO,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize("remover", ["build", "clear"])
def test_worker_of_the_old_version_keeps_caching_after_another_process_removes_its_directory(tmp_path, remover):
    cache_dir = tmp_path / "cache"
    new = FileSystemCacheDataStore(str(cache_dir), cache_version="2.0.0")
    worker = child("outlived-writer", cache_dir)
    try:
        assert worker.stdout.readline() == "ready\n"
        # A new worker starts (building the store of its version), or one clears the cache.
        if remover == "build":
            FileSystemCacheDataStore(str(cache_dir), cache_version="2.0.0")
        else:
            new.clear()
        output, errors = worker.communicate("go\n", timeout=60)
    finally:
        worker.kill()
    assert (worker.returncode, errors) == (0, "")
    assert output.split() == ["100", "None", "100"]
    assert sorted(os.listdir(cache_dir)) == ["1.0.0", "2.0.0"]


def test_process_killed_while_writing_leaves_the_previous_entry(tmp_path):
    cache_dir = tmp_path / "cache"
    store = FileSystemCacheDataStore(str(cache_dir), serialization_format="pickle")
    store.store("big", (0, b"first"))
    rng = random.Random(7)
    for _ in range(8):
        writer = child("big-writer", cache_dir)
        time.sleep(0.3 + rng.random() * 0.7)
        writer.send_signal(signal.SIGKILL)
        output, _ = writer.communicate(timeout=30)
        completed = [int(line) for line in output.split()]
        assert store.retrieve_all_keys() == ["big"]
        number, _ = store.retrieve("big")
        # The entry is the last complete write, or the one that finished just as the kill came.
        last = completed[-1] if completed else 0
        assert number in (last, last + 1) or (not completed and number >= 0)


def test_temporary_file_of_a_killed_writer_is_no_key_and_goes_with_clear(tmp_path):
    cache_dir = tmp_path / "cache"
    store = FileSystemCacheDataStore(str(cache_dir), serialization_format="pickle")
    store.store("big", (0, b"first"))
    writer = child("killed-writer", cache_dir)
    _, errors = writer.communicate(timeout=30)
    assert writer.returncode == -signal.SIGXFSZ, errors
    # The writer died with its new entry half written beside the old one.
    version_dir = cache_dir / "1.0.0"
    leftovers = [name for name in os.listdir(version_dir) if name != "big.pkl.gz"]
    assert len(leftovers) == 1
    assert (version_dir / leftovers[0]).stat().st_size == 16_384
    assert store.retrieve("big") == (0, b"first")
    assert store.retrieve_all_keys() == ["big"]
    assert FileSystemCacheDataStore(str(cache_dir)).retrieve_all_keys() == []
    store.clear()
    assert tree(cache_dir) == ["1.0.0"]


def test_reader_never_meets_a_half_written_entry(tmp_path):
    cache_dir = tmp_path / "cache"
    FileSystemCacheDataStore(str(cache_dir), serialization_format="pickle").store("big", (0, b"first"))
    writer = child("big-writer", cache_dir)
    try:
        reader = child("big-reader", cache_dir, seconds=2.5)
        output, errors = reader.communicate(timeout=60)
    finally:
        writer.kill()
        writer.communicate(timeout=30)
    assert reader.returncode == 0, errors
    reads, misses = map(int, output.split())
    assert reads > 5 and misses == 0
    assert errors == ""


def test_processes_expiring_and_deleting_shared_entries_never_fail(tmp_path):
    cache_dir = tmp_path / "cache"
    FileSystemCacheDataStore(str(cache_dir), serialization_format="pickle")
    processes = [child("expiring-writer", cache_dir, 3.0)] + [child("lister", cache_dir, 3.0) for _ in range(3)]
    for process in processes:
        _, errors = process.communicate(timeout=60)
        # Any crash or error line (a failed load, a failed removal) shows on stderr.
        assert (process.returncode, errors) == (0, "")
    # Entries removed by one process while another read them left no strays behind.
    assert all(name.endswith(".pkl.gz") for name in os.listdir(cache_dir / "1.0.0"))


def test_entry_removed_by_someone_else_counts_as_removed(tmp_path, store, monkeypatch):
    store.store("k", "v", ttl=5)
    path = tmp_path / "cache" / "1.0.0" / "k.json.gz"
    entry = store._load_cache_entry(str(path), "k")
    os.remove(path)
    monkeypatch.setattr(time, "time", lambda: entry["expire_time"] + 1)
    # The expiry removal finds the file gone: still expired, no error.
    assert store._delete_if_expired(entry, "k", str(path)) is True
    assert store._load_cache_entry(str(path), "k") is None


# A record that expired long ago, for a fresh `store` to race against; its size keeps the reader busy between
# loading it and removing it for long enough that the writer's rename often falls in between.
EXPIRED_RECORD = gzip.compress(json.dumps({"data": list(range(20_000)), "expire_time": 1.0}).encode())
RACE_ROUNDS = 400


def spin(seconds):
    """Busy-wait: sleeping is far too coarse to place one operation inside another."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def reader_call(store, op):
    return store.retrieve("k") if op == "retrieve" else store.retrieve_all_keys()


EXPIRED_ENTRY = gzip.compress(json.dumps({"data": "expired", "expire_time": 1.0}).encode())


# An expiry removal is paused at two points, each a moment at which other stores may act: "loaded", when the lookup
# or listing has loaded the expired record and removed nothing yet, and "inside", within the removal once it has
# looked at the file again, before it removes anything.
class PausingStore(FileSystemCacheDataStore):
    actor = None

    def _delete_if_expired(self, cache_entry, key, file_path):
        self.actor.pause()
        return super()._delete_if_expired(cache_entry, key, file_path)

    def _holds_expired_entry(self, *args):
        expired = super()._holds_expired_entry(*args)
        self.actor.pause()
        return expired


# How long a step waits for the call it lets go on to stop again or end. A call that stays away longer is waiting for
# another store (a write held off by a removal), and the script goes on without it.
STEP_WAIT = 0.2


class Actor(threading.Thread):
    """One call on a store of its own, run on a thread, going on from one pause to the next when the script says."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call = call
        self.turns = threading.Semaphore(0)
        self.moved = threading.Condition()
        self.stops = 0
        self.free = False
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.call()
        except BaseException as error:
            self.error = error
        finally:
            self._stopped()

    def _stopped(self):
        with self.moved:
            self.stops += 1
            self.moved.notify_all()

    def pause(self):
        self._stopped()
        if not self.free:
            assert self.turns.acquire(timeout=30), "the script never let this call go on"

    def step(self, start=False, wait=STEP_WAIT):
        """Let the call go on to its next pause or its end, or until it is seen waiting."""
        with self.moved:
            seen = self.stops
            self.start() if start else self.turns.release()
            return self.moved.wait_for(lambda: self.stops > seen, timeout=wait)

    def let_go(self):
        self.free = True
        self.turns.release()


class Race:
    """Forced interleavings on one key "k", whose entry has expired: paused lookups or listings against writes,
    deletes and clears of another store, done one after the other by one writer thread."""

    def __init__(self, cache_dir, op, monkeypatch):
        self.cache_dir, self.op, self.monkeypatch = cache_dir, op, monkeypatch
        self.observer = FileSystemCacheDataStore(cache_dir)
        self.path = Path(self.observer.current_version_dir) / "k.json.gz"
        self.path.write_bytes(EXPIRED_ENTRY)
        self.actors = []
        self.writer = Actor(self._write_in_turn)
        self.requests = []
        self.answered = threading.Semaphore(0)
        self.pending = 0
        self.value, self.present = None, False  # what the key holds once every call has ended

    def lookup(self):
        store = PausingStore(self.cache_dir)
        store.actor = actor = Actor(lambda: reader_call(store, self.op))
        self.actors.append(actor)
        # Nothing holds a lookup off before it has loaded the entry, so it gets there, however busy the machine.
        assert actor.step(start=True, wait=30)
        return actor

    def _write_in_turn(self):
        other = FileSystemCacheDataStore(self.cache_dir)
        while True:
            self.writer.pause()
            request = self.requests.pop(0)
            if request is None:
                return
            request(other)
            self.answered.release()

    def _send(self, request):
        if not self.writer.is_alive():
            self.writer.step(start=True)
        self.requests.append(request)
        self.pending += 1
        self.writer.turns.release()
        # Answered at once, or held off by a removal and answered once that ends.
        if self.answered.acquire(timeout=STEP_WAIT):
            self.pending -= 1

    def write(self, value):
        self._send(lambda other: other.store("k", value))
        self.value, self.present = value, True

    def delete(self):
        self._send(lambda other: other.delete("k"))
        self.value, self.present = None, False

    def clear(self):
        self._send(lambda other: other.clear())
        self.value, self.present = None, False

    def write_foreign(self, content):
        """A writer that knows no lock, or a half-written file left in place."""
        self.path.write_bytes(content)
        self.value, self.present = None, True

    def forbid_hard_links(self):
        def link(*args, **kwargs):
            raise PermissionError(errno.EPERM, "Operation not permitted")

        self.monkeypatch.setattr(os, "link", link)

    def check(self):
        """Once the writes are all done, the last of them is in place: no removal has taken it away."""
        if self.pending == 0 and self.present:
            assert self.observer.retrieve("k") == self.value

    def finish(self):
        for actor in self.actors:
            actor.let_go()
        while self.pending:
            assert self.answered.acquire(timeout=30)
            self.pending -= 1
        if self.writer.is_alive():
            self.requests.append(None)
            self.writer.let_go()
        for actor in [*self.actors, self.writer] if self.writer.ident else self.actors:
            actor.join(30)
            assert not actor.is_alive() and actor.error is None, actor.error
        # Each paused call loaded the expired entry, so each is a miss, whatever came after.
        assert [actor.result for actor in self.actors] == [reader_call_miss(self.op)] * len(self.actors)
        assert os.listdir(self.observer.current_version_dir) == (["k.json.gz"] if self.present else [])
        assert self.observer.retrieve("k") == self.value


def reader_call_miss(op):
    return None if op == "retrieve" else []


def still_expired(race):
    removal = race.lookup()
    removal.step()
    removal.step()


def foreign_write_in_place(race):
    removal = race.lookup()
    race.write_foreign(b"\x1f\x8b half written")
    removal.step()
    removal.step()


def fresh_entry_written_after_the_load(race):
    removal = race.lookup()
    race.write("F")
    removal.step()
    race.check()
    removal.step()


def newer_entry_written_during_the_removal(race):
    removal = race.lookup()
    race.write("F")
    removal.step()
    race.check()
    race.write("G")
    removal.step()


def two_removals_each_meet_a_fresh_entry(race):
    first, second = race.lookup(), race.lookup()
    race.write("F")
    first.step()
    race.check()
    race.write("G")
    second.step()
    race.check()
    first.step()
    second.step()


def write_then_delete_during_the_removal(race):
    removal = race.lookup()
    race.write("F")
    removal.step()
    race.check()
    race.write("G")
    race.delete()
    removal.step()


def entry_written_between_two_removals(race):
    first, second = race.lookup(), race.lookup()
    first.step()
    race.write("F")
    second.step()
    race.check()
    first.step()
    second.step()
    race.check()


def hard_links_not_permitted(race):
    race.forbid_hard_links()
    removal = race.lookup()
    race.write("F")
    removal.step()
    removal.step()


def cleared_during_the_removal(race):
    removal = race.lookup()
    race.write("F")
    removal.step()
    race.clear()
    removal.step()
    race.write("H")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("op", ["retrieve", "retrieve_all_keys"])
@pytest.mark.parametrize(
    "script",
    [
        still_expired,
        foreign_write_in_place,
        fresh_entry_written_after_the_load,
        newer_entry_written_during_the_removal,
        two_removals_each_meet_a_fresh_entry,
        write_then_delete_during_the_removal,
        entry_written_between_two_removals,
        hard_links_not_permitted,
        cleared_during_the_removal,
    ],
)
def test_expiry_removal_takes_only_the_expired_entry(tmp_path, monkeypatch, op, script):
    race = Race(str(tmp_path / "cache"), op, monkeypatch)
    script(race)
    race.finish()


@pytest.mark.parametrize("op", ["retrieve", "retrieve_all_keys"])
def test_expiry_removal_by_another_store_object_never_loses_a_finished_write(tmp_path, op):
    cache_dir = str(tmp_path / "cache")
    writer, reader = FileSystemCacheDataStore(cache_dir), FileSystemCacheDataStore(cache_dir)
    path = Path(writer.current_version_dir) / "k.json.gz"
    rng = random.Random(1)
    start, done = threading.Barrier(2, timeout=30), threading.Barrier(2, timeout=30)
    delays = [rng.random() * 400e-6 for _ in range(RACE_ROUNDS)]
    errors = []

    def read():
        try:
            for delay in delays:
                start.wait()
                spin(delay)
                reader_call(reader, op)
                done.wait()
        except threading.BrokenBarrierError:
            pass  # the main thread stopped early, and reports why
        except BaseException as error:
            errors.append(error)
            start.abort()
            done.abort()

    thread = threading.Thread(target=read)
    thread.start()
    lost = []
    rounds = 0
    try:
        for round_ in range(RACE_ROUNDS):
            path.write_bytes(EXPIRED_RECORD)
            start.wait()
            writer.store("k", round_)
            done.wait()
            # `store` returned and the reader is done: the fresh entry has to be there.
            if writer.retrieve("k") != round_:
                lost.append(round_)
            rounds += 1
    except threading.BrokenBarrierError:
        pass  # the reader failed: its error is reported below
    finally:
        # Only a run that stopped early frees the reader from the barriers; after the last round the reader may
        # still be leaving the last one, and aborting it then would break the barrier under it.
        if rounds < RACE_ROUNDS:
            start.abort()
            done.abort()
        thread.join()
    assert (errors, rounds) == ([], RACE_ROUNDS)
    assert lost == [], f"{len(lost)} of {RACE_ROUNDS} finished writes lost"


@pytest.mark.parametrize("op", ["retrieve", "retrieve_all_keys"])
def test_expiry_removal_in_another_process_never_loses_a_finished_write(tmp_path, op):
    cache_dir = tmp_path / "cache"
    writer = FileSystemCacheDataStore(str(cache_dir))
    path = Path(writer.current_version_dir) / "k.json.gz"
    rng = random.Random(2)
    reader = child("race-reader", cache_dir)
    lost = []
    try:
        assert reader.stdout.readline() == "ready\n"
        for round_ in range(RACE_ROUNDS):
            path.write_bytes(EXPIRED_RECORD)
            reader.stdin.write(f"{op} {rng.random() * 400e-6:.7f}\n")
            reader.stdin.flush()
            writer.store("k", round_)
            assert reader.stdout.readline() == "done\n"
            if writer.retrieve("k") != round_:
                lost.append(round_)
    finally:
        _, errors = reader.communicate(timeout=30)
    assert (reader.returncode, errors) == (0, "")
    assert lost == [], f"{len(lost)} of {RACE_ROUNDS} finished writes lost"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("end", ["goes-on", "killed"])
def test_lookup_in_another_process_paused_or_killed_inside_its_removal_keeps_fresh_entries(tmp_path, end):
    cache_dir = tmp_path / "cache"
    writer, observer = FileSystemCacheDataStore(str(cache_dir)), FileSystemCacheDataStore(str(cache_dir))
    path = Path(writer.current_version_dir) / "k.json.gz"
    path.write_bytes(EXPIRED_ENTRY)
    lookup = child("paused-lookup", cache_dir)
    second = threading.Thread(target=writer.store, args=("k", "G"))
    try:
        assert lookup.stdout.readline() == "loaded\n"
        writer.store("k", "F")
        lookup.stdin.write("\n")
        lookup.stdin.flush()
        assert lookup.stdout.readline() == "inside\n"
        # The other process is inside its removal: the fresh entry is still where it belongs.
        assert observer.retrieve("k") == "F"
        second.start()
        second.join(0.3)
        assert second.is_alive()  # held off until the other process's removal ends
        if end == "killed":
            lookup.kill()
        else:
            lookup.stdin.write("\n")
            lookup.stdin.flush()
        output, errors = lookup.communicate(timeout=30)
    finally:
        lookup.kill()
        if second.ident:
            second.join(30)
    if end == "killed":
        assert lookup.returncode == -signal.SIGKILL
    else:
        assert (lookup.returncode, output, errors) == (0, "None\n", "")
    # The write that waited for the removal has landed, and nothing else is left in the directory.
    assert observer.retrieve("k") == "G"
    assert os.listdir(writer.current_version_dir) == ["k.json.gz"]


def test_file_system_that_takes_no_directory_lock_keeps_expired_entries_and_writes(store, monkeypatch):
    def flock(fd, operation):
        raise OSError(errno.ENOLCK, "No locks available")

    monkeypatch.setattr(fcntl, "flock", flock)
    store.store("k", "v", ttl=1)
    store.store("live", "v")
    path = Path(store.current_version_dir) / "k.json.gz"
    later = time.time() + 10
    monkeypatch.setattr(time, "time", lambda: later)
    # Without the lock a removal could take an entry written meanwhile, so the expired one stays, read as a miss.
    assert store.retrieve("k") is None
    assert store.retrieve_all_keys() == ["live"]
    assert path.exists()
    store.store("k", "new")
    assert store.retrieve("k") == "new"


REENTRANT = textwrap.dedent(
    """
    import sys, time
    from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

    cache_dir = sys.argv[1]


    class StoresWhenLoaded:
        # Loading the entry writes to the same cache, as a value's own unpickling code may do.
        def __setstate__(self, state):
            self.__dict__.update(state)
            FileSystemCacheDataStore(cache_dir, serialization_format="pickle").store("side", 1)


    value = StoresWhenLoaded()
    value.n = 1
    store = FileSystemCacheDataStore(cache_dir, serialization_format="pickle")
    store.store("k", value, ttl=1)
    time.sleep(1.1)
    print(store.retrieve("k"), store.retrieve("side"), sorted(store.retrieve_all_keys()))
    """
)


def test_removal_decodes_nothing_while_it_holds_the_lock(tmp_path):
    # A removal that decoded the entry again under the lock would wait for itself here, for good.
    result = subprocess.run(
        [sys.executable, "-c", REENTRANT, str(tmp_path / "cache")],
        cwd=REPO, capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "None 1 ['side']\n", "")


# Kernels before 6.13 stamp every file written within one 4 ms tick with the same modification and change times, and
# ext4 gives a freed inode number to the next new file at once: a fresh entry can then match the expired file's
# device, inode, size and times. Emulated by rounding down the times that `os.stat` and `os.fstat` report.
TICK_NS = 4_000_000


class CoarseStat:
    def __init__(self, status):
        self._status = status

    def __getattr__(self, name):
        if name in ("st_atime_ns", "st_mtime_ns", "st_ctime_ns"):
            return getattr(self._status, name) // TICK_NS * TICK_NS
        if name in ("st_atime", "st_mtime", "st_ctime"):
            return getattr(self, f"{name}_ns") / 1e9
        return getattr(self._status, name)


@pytest.fixture
def coarse_timestamps(monkeypatch):
    stat, fstat = os.stat, os.fstat
    monkeypatch.setattr(os, "stat", lambda *args, **kwargs: CoarseStat(stat(*args, **kwargs)))
    monkeypatch.setattr(os, "fstat", lambda fd: CoarseStat(fstat(fd)))


# An expired entry exactly as long as the one a store writes for "F" with no expiry, so only identity tells them apart.
SAME_SIZE_EXPIRED = gzip.compress(json.dumps({"data": "E", "expire_time": 10.0}).encode(), compresslevel=9)


def deleted_then_written(race):
    removal = race.lookup()
    race._send(lambda other: (other.delete("k"), other.store("k", "F")))
    race.value, race.present = "F", True
    removal.step()
    removal.step()


def written_twice(race):
    removal = race.lookup()
    race._send(lambda other: (other.store("k", "G"), other.store("k", "F")))
    race.value, race.present = "F", True
    removal.step()
    removal.step()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("op", ["retrieve", "retrieve_all_keys"])
@pytest.mark.parametrize("script", [deleted_then_written, written_twice])
def test_expiry_removal_takes_only_the_expired_entry_with_coarse_timestamps(
    tmp_path, monkeypatch, coarse_timestamps, op, script
):
    fresh = gzip.compress(json.dumps({"data": "F", "expire_time": None}).encode(), compresslevel=9)
    assert len(fresh) == len(SAME_SIZE_EXPIRED)
    for run in range(40):
        race = Race(str(tmp_path / f"cache-{run}"), op, monkeypatch)
        race.path.write_bytes(SAME_SIZE_EXPIRED)
        script(race)
        race.finish()


def hold_directory_lock(store, alone):
    """Hold the lock of the store's version directory as another store would: shared as a write inside its rename,
    alone as an expiry removal. Returns the open directory, whose closing releases the lock."""
    fd = os.open(store.current_version_dir, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX if alone else fcntl.LOCK_SH)
    return fd


def finishes(call, seconds=3.0):
    """Run `call` on a thread; whether it ended within `seconds`, and its result."""
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.setdefault("result", call()), daemon=True)
    thread.start()
    thread.join(seconds)
    return not thread.is_alive(), outcome.get("result"), thread


@pytest.mark.timeout(60)
@pytest.mark.parametrize("alone", [False, True], ids=["held-by-a-write", "held-by-a-removal"])
def test_lookups_never_wait_for_the_lock_and_writes_wait_only_for_a_removal(tmp_path, monkeypatch, alone):
    store = FileSystemCacheDataStore(str(tmp_path / "cache"))
    store.store("k", "old", ttl=1)
    store.store("live", "v")
    path = Path(store.current_version_dir) / "k.json.gz"
    later = time.time() + 10
    monkeypatch.setattr(time, "time", lambda: later)
    fd = hold_directory_lock(store, alone)
    threads = []
    try:
        # The expired entry reads as a miss at once and stays for a later lookup.
        for call, expected in [(lambda: store.retrieve("k"), None), (store.retrieve_all_keys, ["live"])]:
            done, result, thread = finishes(call)
            threads.append(thread)
            assert (done, result) == (True, expected)
        assert path.exists()
        # Writes share the lock with one another; only a removal in progress holds them off.
        done, _, thread = finishes(lambda: store.store("new", "v"), seconds=0.5 if alone else 3.0)
        threads.append(thread)
        assert done is not alone
    finally:
        os.close(fd)
        for thread in threads:
            thread.join(30)
    assert store.retrieve("new") == "v"
    assert store.retrieve("k") is None
    assert not path.exists()


SIGNAL_HANDLER = textwrap.dedent(
    """
    import os, signal, sys, time
    from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

    store = FileSystemCacheDataStore(sys.argv[1])
    store.store("expired", "old", ttl=1)
    time.sleep(1.1)
    seen, raised = [], []

    def handler(signum, frame):
        # Runs while this very thread is inside the rename of a write, holding the directory lock.
        seen.append((store.retrieve("expired"), store.store("side", 1), store.retrieve("side")))

    signal.signal(signal.SIGUSR1, handler)
    replace = os.replace

    def replace_after_signal(*args, **kwargs):
        if not raised:
            raised.append(True)
            signal.raise_signal(signal.SIGUSR1)
        return replace(*args, **kwargs)

    os.replace = replace_after_signal
    store.store("k", "v")
    print(seen, store.retrieve("k"), sorted(store.retrieve_all_keys()))
    """
)


def test_signal_handler_looks_up_and_writes_while_its_thread_writes(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", SIGNAL_HANDLER, str(tmp_path / "cache")],
        cwd=REPO, capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "[(None, None, 1)] v ['k', 'side']\n", "")


NO_FCNTL = textwrap.dedent(
    """
    import json, sys, time
    sys.modules["fcntl"] = None  # as on a system without it: importing it fails
    from tovu_datastore.cache_data_store import FileSystemCacheDataStore, InMemoryCacheDataStore

    memory = InMemoryCacheDataStore()
    memory.store("k", "v")
    store = FileSystemCacheDataStore(sys.argv[1])
    store.store("expired", "old", ttl=1)
    store.store("live", "v")
    store.store("live", "w")
    time.sleep(1.1)
    report = {
        "memory": memory.retrieve("k"),
        "expired": store.retrieve("expired"),
        "keys": store.retrieve_all_keys(),
        "live": store.retrieve("live"),
    }
    report["files"] = sorted(os.listdir(store.current_version_dir)) if (os := __import__("os")) else None
    store.store("expired", "new")
    report["rewritten"] = store.retrieve("expired")
    store.clear()
    report["cleared"] = store.retrieve_all_keys()
    print(json.dumps(report))
    """
)


def test_store_works_without_fcntl_as_without_a_lock(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", NO_FCNTL, str(tmp_path / "cache")],
        cwd=REPO, capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, "")
    # Writes go ahead; the expired entry stays on disk and reads as a miss.
    assert json.loads(result.stdout) == {
        "memory": "v",
        "expired": None,
        "keys": ["live"],
        "live": "w",
        "files": ["expired.json.gz", "live.json.gz"],
        "rewritten": "new",
        "cleared": [],
    }


# A thread of this script stops inside a step that holds a lock (HELD: "clear" and "build" hold the one on the folder
# above the cache, "removal" the one of the version directory, alone) while the script forks a child, which then
# does OP, and the thread goes on to its end: python -c SCRIPT CACHE_DIR HELD OP. Once the child is done, the script
# clears the cache and builds a store again, the child still living. Prints how each ended.
FORKED_WHILE_LOCKED = textwrap.dedent(
    """
    import json, os, shutil, signal, sys, threading, time
    from tovu_datastore.cache_data_store import file_system_cache_data_store as module
    from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

    cache_dir, held, op = sys.argv[1:]
    store = FileSystemCacheDataStore(cache_dir)
    store.store("expired", "old", ttl=1)
    clock = time.time
    time.time = lambda: clock() + 10
    inside, go = threading.Event(), threading.Event()

    def pausing(function):
        def paused(*args, **kwargs):
            if threading.current_thread().name == "held":
                inside.set()
                go.wait()
            return function(*args, **kwargs)
        return paused

    if held == "clear":
        module._remove_tree = pausing(module._remove_tree)
        call = store.clear
    elif held == "build":
        cls = FileSystemCacheDataStore
        cls._safely_clear_other_version = pausing(cls._safely_clear_other_version)
        call = lambda: FileSystemCacheDataStore(cache_dir)
    else:
        FileSystemCacheDataStore._holds_expired_entry = staticmethod(pausing(FileSystemCacheDataStore._holds_expired_entry))
        call = lambda: store.retrieve("expired")
    thread = threading.Thread(target=call, name="held")
    thread.start()
    inside.wait()
    done, leave = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)  # a child that waits for a lock that only it holds ends here
        if op == "build":
            FileSystemCacheDataStore(cache_dir, cache_version="2")
        elif op == "clear":
            FileSystemCacheDataStore(cache_dir, cache_version="2").clear()
        else:
            if op == "write-to-a-removed-version":
                shutil.rmtree(store.current_version_dir, ignore_errors=True)
            store.store("k", "v")
        os.write(done[1], b"x")
        signal.alarm(0)
        os.read(leave[0], 1)
        os._exit(0)
    signal.alarm(10)
    go.set()
    thread.join()
    # The child may have waited for the thread's step, and goes on once it is over.
    child = "done" if os.read(done[0], 1) else "gone"
    # The child is still there: this process takes the locks as before.
    store.clear()
    FileSystemCacheDataStore(cache_dir, cache_version="3").store("k", "v")
    signal.alarm(0)
    os.write(leave[1], b"x")
    _, status = os.waitpid(pid, 0)
    print(json.dumps([child, os.waitstatus_to_exitcode(status), sorted(os.listdir(cache_dir))]))
    """
)


@pytest.mark.parametrize(
    "held, op",
    [
        ("clear", "build"),
        ("clear", "write-to-a-removed-version"),
        ("build", "clear"),
        ("build", "write-to-a-removed-version"),
        ("removal", "write"),
    ],
)
def test_child_forked_while_another_thread_holds_a_lock_never_waits_for_itself(tmp_path, held, op):
    result = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKED_WHILE_LOCKED, str(tmp_path / "cache"), held, op],
        cwd=REPO, capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout) == ["done", 0, ["3"]]


# Two processes, forked from this script, build a store over one cache and clear it in step, as workers that clear
# the cache at start do: python -c SCRIPT CACHE_DIR ROUNDS VERSIONS. With VERSIONS "own" each process has a version
# of its own, as the old and the new workers of a rolling deployment do. Prints each process's failures, then what
# each reads back from a write made once both have built their last store.
CLEARING_IN_STEP = textwrap.dedent(
    """
    import json, multiprocessing, sys
    from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

    def work(cache_dir, rounds, versions, barrier, results, n):
        version = {"cache_version": str(n)} if versions == "own" else {}
        failures = []
        for _ in range(rounds):
            barrier.wait()
            try:
                store = FileSystemCacheDataStore(cache_dir, **version)
                store.clear()
            except Exception as error:
                failures.append(repr(error))
        barrier.wait()
        store = FileSystemCacheDataStore(cache_dir, **version)
        barrier.wait()
        try:
            store.store(f"k{n}", n)
        except Exception as error:
            failures.append(repr(error))
        barrier.wait()
        results.put((n, failures, store.retrieve(f"k{n}"), sorted(store.retrieve_all_keys())))

    if __name__ == "__main__":
        cache_dir, rounds, versions = sys.argv[1], int(sys.argv[2]), sys.argv[3]
        context = multiprocessing.get_context("fork")
        barrier, results = context.Barrier(2), context.Queue()
        workers = [
            context.Process(target=work, args=(cache_dir, rounds, versions, barrier, results, n)) for n in range(2)
        ]
        for worker in workers:
            worker.start()
        report = sorted(results.get(timeout=120) for _ in workers)
        for worker in workers:
            worker.join()
        print(json.dumps(report))
    """
)


@pytest.mark.parametrize(
    "versions, keys, files",
    [
        ("same", [["k0", "k1"], ["k0", "k1"]], ["1.0.0", "1.0.0/k0.json.gz", "1.0.0/k1.json.gz"]),
        # The last store built removed the other's directory, which that one's write made again.
        ("own", [["k0"], ["k1"]], ["0", "0/k0.json.gz", "1", "1/k1.json.gz"]),
    ],
)
def test_two_processes_building_and_clearing_one_cache_in_step(tmp_path, versions, keys, files):
    cache_dir = tmp_path / "cache"
    FileSystemCacheDataStore(str(cache_dir)).store("old", 1)
    result = subprocess.run(
        [sys.executable, "-c", CLEARING_IN_STEP, str(cache_dir), "400", versions],
        cwd=REPO, capture_output=True, text=True, timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout) == [[0, [], 0, keys[0]], [1, [], 1, keys[1]]]
    assert tree(cache_dir) == files


class Stepper(threading.Thread):
    """Runs a `clear` or the building of a store on a thread of its own, stopping at the named points, and reports
    where it stands: a stop, "lock" (it waits for the lock of another), or "done"."""

    def __init__(self, call, stops):
        super().__init__(daemon=True)
        self.call, self.stops = call, list(stops)
        self.reports, self.resume = queue.Queue(), threading.Semaphore(0)
        self.last, self.error = None, None

    def run(self):
        try:
            self.call()
        except BaseException as error:
            self.error = error
        self.reports.put("done")

    def at(self, point):
        """Called on this thread at `point`: stops there if asked to, until `step` lets it go on."""
        if self.stops and self.stops[0] == point:
            self.stops.pop(0)
            self.reports.put(point)
            self.resume.acquire()

    def step(self):
        """Let it go on to where it stands next (a stop, the lock, or its end) and return that."""
        if self.last is None:
            self.start()
        elif self.last not in ("lock", "done"):
            self.resume.release()
        self.last = self.reports.get(timeout=30)
        return self.last


def steppers_at_their_points(monkeypatch, cache_dirs, steppers, lock):
    """Patch the file operations of `clear` and of building a store with the points where a stepper may stop:
    "look" (the removal opens or lists the cache directory it has looked at), "make" (the version directory 1.0.0 is
    about to be made) and "made" (every folder above it is there), by any of the paths `cache_dirs` of one cache.
    Without `lock`, the file system refuses directory locks."""
    cache_dirs = {str(path) for path in cache_dirs}
    version_dirs = {os.path.join(path, "1.0.0") for path in cache_dirs}
    path_of = {"look": cache_dirs, "make": version_dirs, "made": version_dirs}
    real_open, real_scandir, real_makedirs, real_mkdir = os.open, os.scandir, os.makedirs, os.mkdir
    real_flock = fcntl.flock

    def here():
        return next((s for s in steppers if s is threading.current_thread()), None)

    def at(point, path):
        # The removal also opens and lists folders by their descriptors.
        if here() is not None and not isinstance(path, int) and os.fspath(path) in path_of[point]:
            here().at(point)

    def opening(path, *args, **kwargs):
        at("look", path)
        return real_open(path, *args, **kwargs)

    def listing(path="."):
        at("look", path)
        return real_scandir(path)

    def making(path, *args, **kwargs):
        at("make", path)
        return real_makedirs(path, *args, **kwargs)

    def making_one(path, *args, **kwargs):
        at("made", path)
        return real_mkdir(path, *args, **kwargs)

    def flock(fd, operation):
        if not lock:
            raise OSError(errno.ENOLCK, "No locks available")
        if operation == fcntl.LOCK_EX and here() is not None:
            try:
                return real_flock(fd, operation | fcntl.LOCK_NB)
            except BlockingIOError:
                here().reports.put("lock")
        return real_flock(fd, operation)

    monkeypatch.setattr(os, "open", opening)
    monkeypatch.setattr(os, "scandir", listing)
    monkeypatch.setattr(os, "makedirs", making)
    monkeypatch.setattr(os, "mkdir", making_one)
    monkeypatch.setattr(fcntl, "flock", flock)


def run_to_their_ends(steppers, order):
    """Step the steppers in `order` (their keys), then each on to its end; one that waits for the lock goes on once
    the other has let it go."""
    for name in order:
        steppers[name].step()
    while {stepper.last for stepper in steppers.values()} != {"done"}:
        stopped = [stepper for stepper in steppers.values() if stepper.last not in ("lock", "done")]
        (stopped or [stepper for stepper in steppers.values() if stepper.last == "lock"])[0].step()
    # Each came to every point where it was to stop.
    assert [stepper.stops for stepper in steppers.values()] == [[] for _ in steppers]


# What the first stepper does and where it stops, where the second (a `clear`) stops, and the order of their steps.
CLEARS_MEETING = {
    # The second finds the cache directory gone: the first has removed it and not yet made it again.
    "between-removal-and-recreation": ("clear", ["make"], [], "AB"),
    # The second removes the cache directory between the first's making of it and of the version directory in it.
    "recreation-meets-removal": ("clear", ["made"], ["make"], "ABA"),
    # The second removes and makes again the cache directory that the first's removal has looked at.
    "removal-meets-recreation": ("clear", ["look"], [], "AB"),
    # As the second one, but the first is a store being built over a cache directory removed from outside.
    "building-meets-removal": ("build", ["made"], ["make"], "ABA"),
}

# The paths by which the first and the second store name the cache: the directory itself, or a symbolic link to it,
# whose `clear` empties the directory and keeps it.
NAMINGS = {
    "plain": ("real", "real"),
    "linked": ("link", "link"),
    "real-and-linked": ("real", "link"),
    "linked-and-real": ("link", "real"),
}


# Without the lock nothing tells a cache directory that another `clear` is making again from one removed from
# outside: a `clear` that finds it gone, as it starts or through its link as it makes its version directory again,
# raises as for a missing directory.
RAISES_WITHOUT_LOCK = {
    ("between-removal-and-recreation", "plain"),
    ("between-removal-and-recreation", "real-and-linked"),
    ("recreation-meets-removal", "linked-and-real"),
}


def meetings():
    for case, (first_call, _, _, _) in CLEARS_MEETING.items():
        for naming, (first, _) in NAMINGS.items():
            if first_call == "build" and first == "link":
                continue  # a link to a directory removed from outside names no directory to build a store in
            yield case, naming, True
            if (case, naming) not in RAISES_WITHOUT_LOCK:
                yield case, naming, False


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "case, naming, lock",
    list(meetings()),
    ids=lambda value: {True: "locked", False: "file-system-without-locks"}.get(value, value),
)
def test_clear_meeting_another_clear_succeeds_and_leaves_the_cache_usable(tmp_path, monkeypatch, case, naming, lock):
    first_call, first_stops, second_stops, order = CLEARS_MEETING[case]
    real, link = tmp_path / "disk" / "cache", tmp_path / "cache"
    real.mkdir(parents=True)
    link.symlink_to(real)
    path = {"real": real, "link": link}
    stores = [FileSystemCacheDataStore(str(path[named])) for named in NAMINGS[naming]]
    stores[0].store("old", 1)
    if first_call == "build":
        shutil.rmtree(real)
        first = Stepper(lambda: stores.__setitem__(0, FileSystemCacheDataStore(str(real))), first_stops)
    else:
        first = Stepper(stores[0].clear, first_stops)
    steppers = {"A": first, "B": Stepper(stores[1].clear, second_stops)}
    # Held open, the first cache directory keeps its inode number, so that one made again gets another number, as
    # it does whenever the file system gives out a number other than the one just freed.
    held = os.open(real if real.exists() else real.parent, os.O_RDONLY)
    steppers_at_their_points(monkeypatch, [real, link], list(steppers.values()), lock)
    try:
        run_to_their_ends(steppers, order)
    finally:
        monkeypatch.undo()
        os.close(held)
    assert [stepper.error for stepper in steppers.values()] == [None, None]
    assert tree(real) == ["1.0.0"]
    assert os.readlink(link) == str(real)
    for n, store in enumerate(stores):
        store.store(f"k{n}", n)
    assert [store.retrieve(f"k{n}") for n, store in enumerate(stores)] == [0, 1]


@pytest.mark.timeout(120)
def test_write_that_finds_its_directory_gone_waits_for_the_clear_under_way(tmp_path, monkeypatch):
    cache_dir = tmp_path / "cache"
    clearing = FileSystemCacheDataStore(str(cache_dir))
    old = FileSystemCacheDataStore(str(cache_dir), cache_version="0.9")
    steppers = {"A": Stepper(clearing.clear, ["make"]), "B": Stepper(lambda: old.store("k", "v"), [])}
    steppers_at_their_points(monkeypatch, [cache_dir], list(steppers.values()), lock=True)
    try:
        # The `clear` has removed the cache directory and not yet made it again: the write waits for it.
        assert [steppers[name].step() for name in "AB"] == ["make", "lock"]
        run_to_their_ends(steppers, "")
    finally:
        monkeypatch.undo()
    assert [stepper.error for stepper in steppers.values()] == [None, None]
    assert tree(cache_dir) == ["0.9", "0.9/k.json.gz", "1.0.0"]
    assert old.retrieve("k") == "v"


def test_building_over_a_link_to_a_directory_that_is_not_there_makes_nothing(tmp_path):
    # As a cache directory linked onto a disk that is not mounted.
    (tmp_path / "cache").symlink_to(tmp_path / "disk" / "cache")
    with pytest.raises(FileNotFoundError):
        FileSystemCacheDataStore(str(tmp_path / "cache"))
    assert os.listdir(tmp_path) == ["cache"]


def test_clear_still_refuses_a_missing_cache_directory_or_link_target(tmp_path):
    cache_dir = tmp_path / "cache"
    store = FileSystemCacheDataStore(str(cache_dir))
    shutil.rmtree(cache_dir)
    with pytest.raises(FileNotFoundError):
        store.clear()
    # A link to a directory that is not there.
    cache_dir.symlink_to(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        store.clear()
    assert os.listdir(tmp_path) == ["cache"]


@pytest.mark.parametrize(
    "naming",
    [str, lambda link: str(link) + os.sep, Path],
    ids=["link", "link-with-trailing-separator", "link-as-a-path-object"],
)
def test_clear_of_a_linked_cache_directory_empties_the_directory_it_names(tmp_path, naming):
    real, link, outside = tmp_path / "disk" / "cache", tmp_path / "cache", tmp_path / "outside"
    real.mkdir(parents=True)
    link.symlink_to(real)
    (outside / "folder").mkdir(parents=True)
    (outside / "folder" / "keep.txt").write_text("keep")
    store = FileSystemCacheDataStore(naming(link))
    store.store("k", "v")
    (real / "0.9").mkdir()
    (real / "0.9" / "x.json.gz").write_text("x")
    (real / "notes.txt").write_text("x")
    # Links inside the cache, to a folder and to a file outside it, at every depth.
    (real / "to-folder").symlink_to(outside / "folder")
    (real / "0.9" / "to-folder").symlink_to(outside / "folder")
    (real / "1.0.0" / "to-file.json.gz").symlink_to(outside / "folder" / "keep.txt")
    inode = real.stat().st_ino
    store.clear()
    assert (os.readlink(link), real.stat().st_ino) == (str(real), inode)
    assert tree(real) == ["1.0.0"]
    assert tree(outside) == ["folder", "folder/keep.txt"]
    assert (outside / "folder" / "keep.txt").read_text() == "keep"
    store.store("k2", "v2")
    assert (store.retrieve("k"), store.retrieve("k2"), tree(real)) == (None, "v2", ["1.0.0", "1.0.0/k2.json.gz"])
