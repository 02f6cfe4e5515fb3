"""File-system cache store: unsafe keys and versions, atomic writes, and several processes on one directory."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

REPO = Path(__file__).resolve().parents[2]

UNSAFE_KEYS = ["", ".", "..", "a/b", "../escape", "../../escape", "/tmp/escape", "nul\0byte"]


def tree(path):
    """Every file and directory under `path`, relative to it."""
    return sorted(str(p.relative_to(path)) for p in Path(path).rglob("*"))


@pytest.fixture
def store(tmp_path):
    return FileSystemCacheDataStore(str(tmp_path / "cache"))


@pytest.mark.parametrize("key", UNSAFE_KEYS)
def test_unsafe_key_never_reaches_outside_the_version_dir(tmp_path, store, key):
    # Plant files where a naive join of the key would land, to show they are neither read nor removed.
    planted = [tmp_path / "cache" / "escape.json.gz", tmp_path / "escape.json.gz"]
    for path in planted:
        path.write_bytes(b"planted")
    before = tree(tmp_path)

    with pytest.raises(ValueError, match="^Invalid cache key: "):
        store.store(key, "v")
    assert store.retrieve(key) is None
    with pytest.raises(Exception, match="^Failed to delete cache data for keys: ") as raised:
        store.delete([key, "ok"])
    assert "ValueError" in str(raised.value)

    assert tree(tmp_path) == before
    assert all(path.read_bytes() == b"planted" for path in planted)


def test_key_that_is_not_text_uses_its_text_form(store, tmp_path):
    store.store(42, "v")
    assert os.listdir(tmp_path / "cache" / "1.0.0") == ["42.json.gz"]
    assert store.retrieve(42) == store.retrieve("42") == "v"


@pytest.mark.parametrize("version", ["", ".", "..", "a/b", "../up", "/tmp/abs", "x\0y"])
def test_unsafe_version_is_refused_before_touching_the_disk(tmp_path, version):
    root = tmp_path / "cache"
    FileSystemCacheDataStore(str(root)).store("k", "v")
    before = tree(tmp_path)
    with pytest.raises(ValueError, match="^Invalid cache version: "):
        FileSystemCacheDataStore(str(root), cache_version=version)
    assert tree(tmp_path) == before


@pytest.mark.parametrize("fmt, bad_value", [("json", {1, 2}), ("pickle", lambda: None)])
def test_value_that_fails_to_encode_keeps_the_previous_entry(tmp_path, fmt, bad_value):
    store = FileSystemCacheDataStore(str(tmp_path / "cache"), serialization_format=fmt)
    store.store("k", "previous")
    before = tree(tmp_path)
    with pytest.raises(Exception):
        store.store("k", bad_value)
    assert store.retrieve("k") == "previous"
    assert tree(tmp_path) == before


def test_failed_write_into_a_missing_directory_is_raised(tmp_path, store):
    import shutil

    shutil.rmtree(tmp_path / "cache" / "1.0.0")
    with pytest.raises(FileNotFoundError):
        store.store("k", "v")
    assert tree(tmp_path) == ["cache"]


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
    """
)


def child(role, cache_dir, seconds=0.0):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, role, str(cache_dir), str(seconds)],
        cwd=REPO,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_process_killed_mid_write_leaves_previous_entry_and_no_stray_file(tmp_path):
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
        assert os.listdir(cache_dir / "1.0.0") == ["big.pkl.gz"]
        number, _ = store.retrieve("big")
        # The entry is the last complete write, or the one that finished just as the kill came.
        last = completed[-1] if completed else 0
        assert number in (last, last + 1) or (not completed and number >= 0)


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
