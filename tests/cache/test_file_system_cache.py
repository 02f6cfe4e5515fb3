"""File-system cache store: layout and record format, expiry, listing, delete, clear, versions."""

import errno
import gc
import gzip
import json
import logging
import os
import pickle
import shutil
import sys
import threading
import time
import warnings
from collections.abc import Mapping
from pathlib import Path

import numpy as np
import pytest

from tovu_datastore.cache_data_store import file_system_cache_data_store
from tovu_datastore.cache_data_store.cache_data_store import CacheMatchingStrategy
from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore

EXTENSION = {"json": "json.gz", "pickle": "pkl.gz"}


@pytest.fixture
def root(tmp_path):
    return tmp_path / "cache"


@pytest.fixture
def caplog_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="FileSystemCacheDataStore")
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelno == level]


def write_entry(path, record, fmt="json"):
    """Write an entry file the plain way, with gzip.open and the format's own dump."""
    if fmt == "json":
        with gzip.open(path, "wt", encoding="utf-8") as f:
            json.dump(record, f)
    else:
        with gzip.open(path, "wb") as f:
            pickle.dump(record, f)


def test_construction_creates_version_dir_and_writes_the_json_record(root):
    store = FileSystemCacheDataStore(str(root))
    assert sorted(os.listdir(root)) == ["1.0.0"]
    store.store("k", "v")
    assert os.listdir(root / "1.0.0") == ["k.json.gz"]
    with gzip.open(root / "1.0.0" / "k.json.gz", "rb") as f:
        assert f.read() == b'{"data": "v", "expire_time": null}'
    assert (store.serialization_format, store.compression_extension) == ("json", "json.gz")
    assert store.current_version_dir == os.path.join(str(root), "1.0.0")


def test_non_ascii_text_is_escaped_in_the_json_file(root):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", "naïve ☃ 😀")
    with gzip.open(root / "1.0.0" / "k.json.gz", "rb") as f:
        assert f.read() == b'{"data": "na\\u00efve \\u2603 \\ud83d\\ude00", "expire_time": null}'
    assert store.retrieve("k") == "naïve ☃ 😀"


@pytest.mark.parametrize("fmt", ["json", "pickle"])
def test_files_stay_compatible_with_plain_gzip_readers_and_writers(root, fmt):
    store = FileSystemCacheDataStore(str(root), serialization_format=fmt)
    version_dir = root / "1.0.0"
    store.store("ours", [1, "two"], ttl=60)
    opener = gzip.open(version_dir / f"ours.{EXTENSION[fmt]}", "rt" if fmt == "json" else "rb")
    with opener as f:
        record = json.load(f) if fmt == "json" else pickle.load(f)
    assert list(record) == ["data", "expire_time"]
    assert record["data"] == [1, "two"]
    assert time.time() + 55 < record["expire_time"] <= time.time() + 60

    # An entry written the plain way (as earlier releases did) reads back and is listed.
    write_entry(version_dir / f"theirs.{EXTENSION[fmt]}", {"data": {"a": 1}, "expire_time": None}, fmt)
    assert store.retrieve("theirs") == {"a": 1}
    assert sorted(store.retrieve_all_keys()) == ["ours", "theirs"]


@pytest.mark.parametrize(
    "fmt, value, expected",
    [
        ("json", (1, 2), [1, 2]),
        ("json", {1: "a"}, {"1": "a"}),
        ("json", float("inf"), float("inf")),
        ("pickle", (1, 2), (1, 2)),
        ("pickle", {1, 2}, {1, 2}),
        ("pickle", {1: "a"}, {1: "a"}),
        ("pickle", b"\x00bytes", b"\x00bytes"),
    ],
)
def test_values_round_trip_by_format(root, fmt, value, expected):
    store = FileSystemCacheDataStore(str(root), serialization_format=fmt)
    store.store("k", value)
    assert store.retrieve("k") == expected
    assert type(store.retrieve("k")) is type(expected)


def test_formats_do_not_see_each_other(root, caplog_debug):
    FileSystemCacheDataStore(str(root), serialization_format="pickle").store("k", "v")
    json_store = FileSystemCacheDataStore(str(root))
    assert os.listdir(root / "1.0.0") == ["k.pkl.gz"]
    assert json_store.retrieve("k") is None
    assert json_store.retrieve_all_keys() == []
    assert "Skipping file entry 'k.pkl.gz' due to invalid extension" in messages(caplog_debug)


STRATEGY_REFUSED = r"^Unsupported matching strategy: 'fuzy'\. Supported strategies: exact, fuzzy$"
RATIO_REFUSED = r"^Fuzzy distance ratio must be between 0 and 1\.$"


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"serialization_format": "yaml"}, ValueError, "^Invalid serialization format: yaml$"),
        ({"serialization_format": "JSON"}, ValueError, "^Invalid serialization format: JSON$"),
        ({"matching_strategy": "fuzy"}, ValueError, STRATEGY_REFUSED),
        ({"fuzzy_distance_ratio": 5}, ValueError, RATIO_REFUSED),
        ({"matching_strategy": ["exact"]}, TypeError, "unhashable type: 'list'"),
        ({"fuzzy_distance_ratio": "0.1"}, TypeError, "'<=' not supported"),
        # Several wrong at once: the version first, then the format, the strategy and the ratio.
        ({"cache_version": "../2", "serialization_format": "yaml"}, ValueError, "^Invalid cache version: '../2'"),
        (
            {"serialization_format": "yaml", "matching_strategy": "fuzy", "fuzzy_distance_ratio": 5},
            ValueError,
            "^Invalid serialization format: yaml$",
        ),
        ({"matching_strategy": "fuzy", "fuzzy_distance_ratio": 5}, ValueError, STRATEGY_REFUSED),
    ],
)
def test_refused_construction_touches_nothing_on_disk(tmp_path, arguments, error, text):
    root = tmp_path / "cache"
    old = FileSystemCacheDataStore(str(root), cache_version="1")
    old.store("k", "v")
    before = sorted(os.listdir(tmp_path)), sorted(os.listdir(root)), os.listdir(root / "1")
    arguments = {"cache_version": "2", **arguments}
    with pytest.raises(error, match=text):
        FileSystemCacheDataStore(str(root), **arguments)
    # The other version's directory and the store living on it are untouched.
    assert (sorted(os.listdir(tmp_path)), sorted(os.listdir(root)), os.listdir(root / "1")) == before
    assert old.retrieve("k") == "v"
    # Nor is a cache directory made, nor the folder above it.
    with pytest.raises(error, match=text):
        FileSystemCacheDataStore(str(tmp_path / "new" / "cache"), **arguments)
    assert not (tmp_path / "new").exists()


def test_new_version_removes_other_versions_but_not_plain_files(root, caplog_debug):
    old = FileSystemCacheDataStore(str(root))
    old.store("k", "v")
    (root / "notes.txt").write_text("keep me")
    new = FileSystemCacheDataStore(str(root), cache_version="2.0.0")
    assert sorted(os.listdir(root)) == ["2.0.0", "notes.txt"]
    errors = messages(caplog_debug, logging.ERROR)
    assert len(errors) == 1
    assert errors[0].startswith(f"Failed to clear other version cache directory '{root / 'notes.txt'}' due to ")
    assert new.retrieve("k") is None
    # The old store's directory is gone: it reads misses and lists nothing rather than failing.
    assert old.retrieve("k") is None
    assert old.retrieve_all_keys() == []


# Each removes the version directory "1" of a store living on `root`, as another store or another program does.
def build_another_version(root):
    FileSystemCacheDataStore(str(root), cache_version="2")


def clear_another_version(root):
    other = FileSystemCacheDataStore(str(root), cache_version="2")
    # Version 1 comes back, so that it is the `clear` that removes it.
    FileSystemCacheDataStore(str(root), cache_version="1")
    other.clear()


def remove_the_folder_above(root):
    shutil.rmtree(root.parent)


@pytest.mark.parametrize("remove", [build_another_version, clear_another_version, remove_the_folder_above])
@pytest.mark.parametrize("fmt", ["json", "pickle"])
@pytest.mark.parametrize("lock", ["flock", "no-fcntl"])
def test_store_whose_version_directory_was_removed_makes_it_again_on_its_next_write(
    tmp_path, caplog_debug, monkeypatch, remove, fmt, lock
):
    root = tmp_path / "above" / "cache"
    old = FileSystemCacheDataStore(str(root), cache_version="1", serialization_format=fmt)
    old.store("a", 1)
    remove(root)
    if lock == "no-fcntl":
        monkeypatch.setattr(file_system_cache_data_store, "fcntl", None)
    # Lookups miss quietly, as before.
    assert (old.retrieve("a"), old.retrieve_all_keys()) == (None, [])
    old.store("k", "v")
    assert (old.retrieve("k"), old.retrieve_all_keys()) == ("v", ["k"])
    assert f"Cache directory '{root / '1'}' does not exist, creating it again" in messages(caplog_debug)
    assert messages(caplog_debug, logging.ERROR) == []
    calls = []

    @old.cache()
    def square(x):
        calls.append(x)
        return x * x

    assert [square(n) for n in (2, 3, 2, 3)] == [4, 9, 4, 9]
    assert calls == [2, 3]
    # The other version's directory, where there is one, is left as it is.
    assert sorted(os.listdir(root)) == (["1"] if remove is remove_the_folder_above else ["1", "2"])


@pytest.mark.parametrize("ttl", [None, 0])
def test_no_time_to_live_never_expires(root, ttl):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", "v", ttl=ttl)
    with gzip.open(root / "1.0.0" / "k.json.gz", "rt") as f:
        assert json.load(f)["expire_time"] is None


def test_entry_expires_at_its_expiry_time_exactly(root, caplog_debug, monkeypatch):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", "v", ttl="1m")
    with gzip.open(root / "1.0.0" / "k.json.gz", "rt") as f:
        expire_time = json.load(f)["expire_time"]
    monkeypatch.setattr(time, "time", lambda: expire_time - 0.001)
    assert store.retrieve("k") == "v"
    monkeypatch.setattr(time, "time", lambda: expire_time)
    caplog_debug.clear()
    assert store.retrieve("k") is None
    assert messages(caplog_debug) == [
        "Cache entry for key 'k' has expired, deleting it",
        "Cache data for key 'k' has expired, returning None",
    ]
    assert os.listdir(root / "1.0.0") == []


def test_missing_key_is_a_quiet_miss(root, caplog_debug):
    store = FileSystemCacheDataStore(str(root))
    assert store.retrieve("absent") is None
    assert messages(caplog_debug) == ["Cache data for key 'absent' does not exist, returning None"]


@pytest.mark.parametrize(
    "make_entry, load_error",
    [
        (lambda path: path.write_bytes(b""), True),
        (lambda path: path.write_bytes(b"not gzip at all"), True),
        (lambda path: path.write_bytes(gzip.compress(b'{"data": "v", "expi')), True),
        (lambda path: path.write_bytes(gzip.compress(b"{}")), False),
        (lambda path: path.mkdir(), True),
        # Files that decode, but to something that is no entry.
        (lambda path: write_entry(path, [1, 2]), True),
        (lambda path: write_entry(path, "text"), True),
        (lambda path: write_entry(path, {"expire_time": None}), True),
        (lambda path: write_entry(path, {"data": "v", "expire_time": "soon"}), True),
        (lambda path: write_entry(path, {"data": "v", "expire_time": [1.0]}), True),
        (lambda path: write_entry(path, {"data": "v", "expire_time": True}), True),
        (lambda path: write_entry(path, {"data": "v", "expire_time": False}), True),
    ],
    ids=["empty", "not-gzip", "truncated-json", "empty-record", "directory", "list", "text", "no-data",
         "text-expiry", "list-expiry", "true-expiry", "false-expiry"],
)
def test_invalid_entries_read_as_misses_and_stay(root, caplog_debug, make_entry, load_error):
    store = FileSystemCacheDataStore(str(root))
    path = root / "1.0.0" / "bad.json.gz"
    make_entry(path)
    assert store.retrieve("bad") is None
    errors = messages(caplog_debug, logging.ERROR)
    assert len(errors) == int(load_error)
    if load_error:
        assert errors[0].startswith("Failed to load cache data for key 'bad' due to ")
    assert messages(caplog_debug)[-1] == "Cache data for key 'bad' is invalid, returning None"
    assert store.retrieve_all_keys() == []
    assert os.path.exists(path)
    # A fuzzy lookup lists the keys first: the file is skipped there too.
    fuzzy = FileSystemCacheDataStore(str(root), matching_strategy=CacheMatchingStrategy.FUZZY)
    fuzzy.store("what is the capital of france", "Paris")
    assert (fuzzy.retrieve("bad"), fuzzy.retrieve("what is the capital of frence")) == (None, "Paris")
    assert os.path.exists(path)


class UnreadableMapping(Mapping):
    """A mapping that a pickled entry file may decode to, whose "data" cannot be read."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, name):
        if name == "data":
            raise RuntimeError("unreadable")
        return self.items[name]

    def __contains__(self, name):
        return name in self.items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


def test_entry_whose_items_cannot_be_read_closes_its_file(root, caplog_debug, monkeypatch):
    store = FileSystemCacheDataStore(str(root), serialization_format="pickle")
    path = root / "1.0.0" / "bad.pkl.gz"
    write_entry(path, UnreadableMapping({"data": "v", "expire_time": None}), fmt="pickle")
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert (store.retrieve("bad"), store.retrieve_all_keys()) == (None, [])
        gc.collect()
    # The file was closed on the way out, not left for the collector to close with a warning.
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    assert unraisable == []
    assert messages(caplog_debug, logging.ERROR) == ["Failed to load cache data for key 'bad' due to unreadable"] * 2
    assert path.exists()


@pytest.mark.parametrize(
    "expire_time, expired",
    [(np.float64(1.0), True), (np.int64(1), True), (np.float32(4e9), False), (np.int64(4_000_000_000), False)],
)
def test_numpy_expiry_times_are_numbers(root, expire_time, expired):
    store = FileSystemCacheDataStore(str(root), serialization_format="pickle")
    path = root / "1.0.0" / "k.pkl.gz"
    write_entry(path, {"data": "v", "expire_time": expire_time}, fmt="pickle")
    assert store.retrieve("k") == (None if expired else "v")
    assert path.exists() is not expired


@pytest.mark.parametrize(
    "error",
    [PermissionError(errno.EACCES, "Permission denied"), OSError(errno.EROFS, "Read-only file system")],
    ids=["no-permission", "read-only-mount"],
)
def test_expired_entry_that_cannot_be_removed_reads_as_a_miss(root, caplog_debug, monkeypatch, error):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", "v", ttl=1)
    store.store("live", "v")
    path = root / "1.0.0" / "k.json.gz"
    later = time.time() + 10
    monkeypatch.setattr(time, "time", lambda: later)

    # The directory may be read but not changed, as a cache shared read-only or a read-only mount.
    def refuse(*args, **kwargs):
        raise type(error)(error.errno, error.strerror, args[0])

    monkeypatch.setattr(os, "remove", refuse)
    assert store.retrieve("k") is None
    assert store.retrieve_all_keys() == ["live"]
    assert messages(caplog_debug, logging.WARNING) == [
        f"Failed to delete expired cache data for key 'k' due to [Errno {error.errno}] {error.strerror}: '{path}'"
    ] * 2
    monkeypatch.undo()
    assert path.exists()


def test_listing_returns_live_keys_and_removes_expired_files(root, monkeypatch):
    store = FileSystemCacheDataStore(str(root))
    assert store.retrieve_all_keys() == []
    store.store("live", 1)
    store.store("soon", 2, ttl=10)
    store.store("later", 3, ttl=1000)
    (root / "1.0.0" / "bad.json.gz").write_bytes(b"junk")
    (root / "1.0.0" / "subdir").mkdir()
    now = time.time()
    monkeypatch.setattr(time, "time", lambda: now + 100)
    assert sorted(store.retrieve_all_keys()) == ["later", "live"]
    assert sorted(os.listdir(root / "1.0.0")) == ["bad.json.gz", "later.json.gz", "live.json.gz", "subdir"]


def test_fuzzy_lookup_over_files(root):
    store = FileSystemCacheDataStore(str(root), matching_strategy=CacheMatchingStrategy.FUZZY)
    store.store("what is the capital of france", "Paris")
    assert store.retrieve("what is the capital of frence") == "Paris"
    assert store.retrieve("something else entirely") is None


@pytest.mark.parametrize("as_list", [False, True])
def test_delete_one_key(root, as_list):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", "v")
    store.store("other", "v")
    store.delete(["k"] if as_list else "k")
    assert os.listdir(root / "1.0.0") == ["other.json.gz"]


def test_delete_missing_key_warns_and_empty_list_does_nothing(root, caplog_debug):
    store = FileSystemCacheDataStore(str(root))
    store.delete("absent")
    store.delete([])
    assert messages(caplog_debug, logging.WARNING) == ["Cache data for key 'absent' does not exist, skipping deletion"]


def test_delete_goes_on_after_a_failure_and_raises_at_the_end(root):
    store = FileSystemCacheDataStore(str(root))
    (root / "1.0.0" / "stuck.json.gz").mkdir()  # os.remove refuses a directory
    store.store("fine", "v")
    with pytest.raises(Exception) as raised:
        store.delete(["stuck", "fine"])
    assert type(raised.value) is Exception
    assert str(raised.value).startswith("Failed to delete cache data for keys: [{'key': 'stuck', 'error': ")
    assert "fine" not in str(raised.value)
    assert os.listdir(root / "1.0.0") == ["stuck.json.gz"]


def test_delete_refuses_a_non_iterable_before_removing_anything(root):
    store = FileSystemCacheDataStore(str(root))
    with pytest.raises(TypeError):
        store.delete(None)


@pytest.mark.parametrize("naming", [str, Path], ids=["text", "path-object"])
def test_clear_removes_the_whole_root_and_recreates_the_version_dir(root, caplog_debug, naming):
    store = FileSystemCacheDataStore(naming(root))
    store.store("k", "v")
    (root / "foreign.txt").write_text("x")
    store.clear()
    assert os.listdir(root) == ["1.0.0"]
    assert os.listdir(root / "1.0.0") == []
    assert messages(caplog_debug)[-2:] == [
        f"Successfully cleared cache directory '{root}'",
        f"Successfully created new cache directory '{root / '1.0.0'}'",
    ]
    shutil.rmtree(root)
    with pytest.raises(FileNotFoundError):
        store.clear()


def vanish_first(remove):
    """`os.unlink` or `os.rmdir` as another store racing `clear`: the first removal finds its file already gone."""
    state = {"first": True}

    def racing(path, *args, dir_fd=None, **kwargs):
        if state.pop("first", False):
            remove(path, dir_fd=dir_fd)
        return remove(path, *args, dir_fd=dir_fd, **kwargs)

    return racing


def refill(times):
    """`os.rmdir` as writes of other stores: the version directory gets a new file just before `times` of its
    removals."""
    rmdir, state = os.rmdir, {"left": times}

    def refilling(path, *args, dir_fd=None, **kwargs):
        if os.path.basename(path) == "1.0.0" and state["left"]:
            state["left"] -= 1
            fd = os.open(os.path.join(path, ".new.tmp"), os.O_CREAT | os.O_WRONLY, dir_fd=dir_fd)
            os.close(fd)
        return rmdir(path, *args, dir_fd=dir_fd, **kwargs)

    return refilling


@pytest.mark.parametrize(
    "patch",
    [
        lambda monkeypatch: monkeypatch.setattr(os, "unlink", vanish_first(os.unlink)),
        lambda monkeypatch: monkeypatch.setattr(os, "rmdir", vanish_first(os.rmdir)),
        lambda monkeypatch: monkeypatch.setattr(os, "rmdir", refill(2)),
    ],
    ids=["file-removed-meanwhile", "folder-removed-meanwhile", "folder-refilled-twice"],
)
def test_clear_meets_other_stores_removing_and_writing(root, monkeypatch, patch):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", "v")
    (root / "other").mkdir()
    (root / "other" / "x").write_text("x")
    patch(monkeypatch)
    store.clear()
    monkeypatch.undo()
    assert os.listdir(root) == ["1.0.0"]
    assert os.listdir(root / "1.0.0") == []


@pytest.mark.parametrize(
    "remove", [os.unlink, os.rmdir], ids=["file-removed-meanwhile", "folder-removed-meanwhile"]
)
def test_new_version_removes_other_versions_whose_files_other_stores_remove_meanwhile(
    root, caplog_debug, monkeypatch, remove
):
    # A store of the old version still writing renames its temporary file into place, or removes the version
    # directory in its own `clear`, while the new version's store removes it.
    old = FileSystemCacheDataStore(str(root), cache_version="1")
    old.store("k", "v")
    (root / "1" / "folder").mkdir()
    (root / "1" / "folder" / "x").write_text("x")
    monkeypatch.setattr(os, remove.__name__, vanish_first(remove))
    FileSystemCacheDataStore(str(root), cache_version="2")
    monkeypatch.undo()
    assert (os.listdir(root), messages(caplog_debug, logging.ERROR)) == (["2"], [])


def test_clear_gives_up_on_a_folder_that_keeps_being_refilled(root, monkeypatch):
    store = FileSystemCacheDataStore(str(root))
    monkeypatch.setattr(os, "rmdir", refill(1000))
    with pytest.raises(OSError) as raised:
        store.clear()
    assert raised.value.errno == errno.ENOTEMPTY
    # The error names the folder by its full path, not by its name alone.
    assert str(raised.value) == f"[Errno {errno.ENOTEMPTY}] Directory not empty: '{root / '1.0.0'}'"


def test_clear_while_another_store_writes(root):
    store, writer = FileSystemCacheDataStore(str(root)), FileSystemCacheDataStore(str(root))
    stop = threading.Event()

    def write():
        n = 0
        while not stop.is_set():
            n += 1
            try:
                writer.store(f"k{n % 50}", "v" * 1000)
            except OSError:
                pass  # a write that runs while `clear` removes its directory may fail
            time.sleep(0.0005)

    thread = threading.Thread(target=write)
    thread.start()
    try:
        for _ in range(200):
            store.clear()
    finally:
        stop.set()
        thread.join(30)
    assert os.listdir(root) == ["1.0.0"]


def test_unencodable_value_fails_after_logging(root, caplog_debug):
    store = FileSystemCacheDataStore(str(root))
    with pytest.raises(TypeError, match="not JSON serializable"):
        store.store("k", {1, 2})
    path = os.path.join(str(root), "1.0.0", "k.json.gz")
    assert messages(caplog_debug, logging.ERROR) == [
        f"Failed to store cache data in '{path}' due to Object of type set is not JSON serializable"
    ]


def test_stored_none_reads_as_a_miss_and_cache_decorator_works(root):
    store = FileSystemCacheDataStore(str(root))
    store.store("k", None)
    assert store.retrieve("k") is None
    calls = []

    @store.cache(ttl="1h")
    def square(x):
        calls.append(x)
        return x * x

    assert (square(3), square(3)) == (9, 9)
    assert calls == [3]
    assert len(os.listdir(root / "1.0.0")) == 2
