"""File-system and Redis cache stores, against diskcache and raw redis-py on the same machine and server."""

import gzip
import hashlib
import json
import multiprocessing
import os
import pickle
import shutil
import tempfile
import time
from collections.abc import Callable, Iterator
from urllib.parse import urlparse

import diskcache

from benchmarks.timing import best_interleaved, per_call, show
from tovu_datastore.cache_data_store import file_system_cache_data_store as file_store_module
from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore
from tovu_datastore.cache_data_store.redis_cache_data_store import RedisCacheDataStore

VALUE = {"answer": "Paris is the capital of France.", "tokens": list(range(50))}
TEXT_VALUE = "Paris is the capital of France. " * 8
# Each timing of writes alternates this many rounds of this many writes of each of the two sides.
WRITES_PER_ROUND, WRITE_ROUNDS = 300, 10


def _key(salt: str) -> str:
    return hashlib.sha256(salt.encode()).hexdigest()


def _plain_writer(fmt: str) -> Callable[[str], None]:
    """The format's own way to write an entry: gzip.open at the entry path, then json.dump or pickle.dump.

    It writes straight to the entry path, with no temporary file and no lock: a comparison for the store's writes.
    """
    if fmt == "json":

        def write(path: str) -> None:
            with gzip.open(path, "wt", encoding="utf-8") as f:
                json.dump({"data": VALUE, "expire_time": time.time() + 3600}, f)

    else:

        def write(path: str) -> None:
            with gzip.open(path, "wb") as f:
                pickle.dump({"data": VALUE, "expire_time": time.time() + 3600}, f)

    return write


# The lock a write takes across its rename, and the same write path without it: the store renames without the lock
# where the file system refuses one, so swapping the function measures the lock and nothing else.
_WRITE_LOCK = file_store_module._lock_shared


def _no_lock(dir_fd: int) -> bool:
    return False


def _store_with(lock: Callable[[int], bool], store: FileSystemCacheDataStore, keys: Iterator[str]) -> None:
    """One store of a new key, with the write's lock or without it; both sides pay for the swap alike."""
    file_store_module._lock_shared = lock
    try:
        store.store(next(keys), VALUE, ttl="1h")
    finally:
        file_store_module._lock_shared = _WRITE_LOCK


# Processes writing new keys into one version directory at once: this many stores each, best of this many rounds.
PROCESS_WRITES, PROCESS_ROUNDS = 300, 9


def _write_in_process(cache_dir: str, fmt: str, locked: bool, prefix: str, start, results) -> None:
    if not locked:
        file_store_module._lock_shared = _no_lock
    store = FileSystemCacheDataStore(cache_dir, serialization_format=fmt)
    keys = [_key(f"{prefix}-{n}") for n in range(PROCESS_WRITES)]
    start.wait()
    began = time.perf_counter()
    for key in keys:
        store.store(key, VALUE, ttl="1h")
    results.put(time.perf_counter() - began)


def _processes_writing(cache_dir: str, fmt: str, processes: int) -> tuple[float, float]:
    """Best seconds per store of the slowest of `processes` processes that write new keys into one directory at
    once, without the lock and with it, in alternating rounds."""
    context = multiprocessing.get_context("fork")
    best = [float("inf"), float("inf")]
    for round_ in range(PROCESS_ROUNDS):
        for locked in (False, True):
            start, results = context.Barrier(processes), context.Queue()
            workers = [
                context.Process(
                    target=_write_in_process,
                    args=(cache_dir, fmt, locked, f"p{processes}-{round_}-{locked}-{n}", start, results),
                )
                for n in range(processes)
            ]
            for worker in workers:
                worker.start()
            slowest = max(results.get(timeout=300) for _ in workers)
            for worker in workers:
                worker.join()
            best[locked] = min(best[locked], slowest / PROCESS_WRITES)
    return best[0], best[1]


def _new_keys(prefix: str) -> Iterator[str]:
    """Keys that no entry has yet, made before the timing starts."""
    return iter([_key(f"{prefix}-{n}") for n in range(WRITES_PER_ROUND * WRITE_ROUNDS)])


def _file_store(workdir: str) -> None:
    key = _key("hit")
    reference_cache = diskcache.Cache(os.path.join(workdir, "diskcache"))
    try:
        reference_cache.set(key, VALUE)
        set_reference = per_call(lambda: reference_cache.set(key, VALUE), 2_000)
        show("diskcache.Cache.set, same key (comparison)", set_reference)
        for fmt in ("json", "pickle"):
            cache_dir = os.path.join(workdir, f"files-{fmt}")
            store = FileSystemCacheDataStore(cache_dir, serialization_format=fmt)
            store.store(key, VALUE, ttl="1h")
            get_reference, hit = best_interleaved(lambda: reference_cache.get(key), lambda: store.retrieve(key), 1_000)
            show(f"diskcache.Cache.get hit (comparison, measured beside {fmt})", get_reference)
            show(f"FileSystemCacheDataStore.retrieve hit, {fmt}", hit, get_reference, "diskcache get")

            # Both write entry files of their own in the same directory, in alternating rounds.
            plain_write = _plain_writer(fmt)
            extension = store.compression_extension
            dump = "json.dump" if fmt == "json" else "pickle.dump"
            plain_paths = (os.path.join(store.current_version_dir, f"{k}.{extension}") for k in _new_keys("plain"))
            new_keys = _new_keys("store")
            plain, write = best_interleaved(
                lambda: plain_write(next(plain_paths)),
                lambda: store.store(next(new_keys), VALUE, ttl="1h"),
                WRITES_PER_ROUND,
                rounds=WRITE_ROUNDS,
            )
            show(f"gzip.open + {dump}, new file (comparison)", plain)
            show(f"FileSystemCacheDataStore.store, new key, {fmt}", write, plain, f"gzip.open + {dump}")

            # Writing over an existing entry: ext4 forces the new data out on the rename or the truncation.
            plain_path = os.path.join(store.current_version_dir, f"{_key('plain')}.{extension}")
            plain, write = best_interleaved(
                lambda: plain_write(plain_path),
                lambda: store.store(key, VALUE, ttl="1h"),
                WRITES_PER_ROUND,
                rounds=WRITE_ROUNDS,
            )
            show(f"gzip.open + {dump}, over an entry (comparison)", plain)
            over = f"FileSystemCacheDataStore.store, over an entry, {fmt}"
            show(f"{over}, against gzip", write, plain, f"gzip.open + {dump}")
            show(f"{over}, against diskcache", write, set_reference, "diskcache set")

            # A/B: what the directory lock adds to a write of a new key, the same write path on both sides.
            unlocked_keys, locked_keys = _new_keys("unlocked"), _new_keys("locked")
            without, with_lock = best_interleaved(
                lambda: _store_with(_no_lock, store, unlocked_keys),
                lambda: _store_with(_WRITE_LOCK, store, locked_keys),
                WRITES_PER_ROUND,
                rounds=WRITE_ROUNDS,
            )
            show(f"store, new key, {fmt}, without the lock (A)", without)
            show(f"store, new key, {fmt}, with the lock (B)", with_lock, without, "without the lock")
            for processes in (4, 8):
                without, with_lock = _processes_writing(cache_dir, fmt, processes)
                show(f"store, new key, {fmt}, {processes} processes, no lock (A)", without)
                show(f"store, new key, {fmt}, {processes} processes, lock (B)", with_lock, without, "no lock")
    finally:
        reference_cache.close()


def _redis_store() -> None:
    url = os.environ.get("TOVU_TEST_REDIS_URL")
    if not url:
        print("Redis: TOVU_TEST_REDIS_URL is not set, skipped (run with `make bench`)", flush=True)
        return
    address = urlparse(url)
    store = RedisCacheDataStore(address.hostname, address.port, "", db=2)
    store.client.flushdb()
    key = _key("redis-hit")
    store.store(key, TEXT_VALUE, ttl="1h")
    raw = store.client  # the same client and connection pool, so only the commands differ
    reference, hit = best_interleaved(lambda: raw.get(key), lambda: store.retrieve(key), 1_000)
    show("redis-py GET hit (comparison)", reference)
    show("RedisCacheDataStore.retrieve hit (TTL + GET)", hit, reference, "GET")
    set_reference, write = best_interleaved(
        lambda: raw.setex(key, 3600, TEXT_VALUE), lambda: store.store(key, TEXT_VALUE, ttl="1h"), 1_000
    )
    show("redis-py SETEX (comparison)", set_reference)
    show("RedisCacheDataStore.store with ttl (SETEX)", write, set_reference, "SETEX")
    store.client.flushdb()


def run() -> None:
    workdir = tempfile.mkdtemp(prefix="tovu-bench-cache-")
    try:
        _file_store(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    _redis_store()
