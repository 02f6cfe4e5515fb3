"""File-system and Redis cache stores, against diskcache and raw redis-py on the same machine and server."""

import gzip
import hashlib
import json
import os
import pickle
import shutil
import tempfile
import time
from collections.abc import Callable
from urllib.parse import urlparse

import diskcache

from benchmarks.timing import best_interleaved, per_call, show
from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore
from tovu_datastore.cache_data_store.redis_cache_data_store import RedisCacheDataStore

VALUE = {"answer": "Paris is the capital of France.", "tokens": list(range(50))}
TEXT_VALUE = "Paris is the capital of France. " * 8


def _key(salt: str) -> str:
    return hashlib.sha256(salt.encode()).hexdigest()


def _plain_writer(path: str, fmt: str) -> Callable[[], None]:
    """The format's own way to write an entry: gzip.open at the entry path, then json.dump or pickle.dump.

    With one file per key, this bounds what any writer of the format can reach.
    """
    if fmt == "json":

        def write() -> None:
            with gzip.open(path, "wt", encoding="utf-8") as f:
                json.dump({"data": VALUE, "expire_time": time.time() + 3600}, f)

    else:

        def write() -> None:
            with gzip.open(path, "wb") as f:
                pickle.dump({"data": VALUE, "expire_time": time.time() + 3600}, f)

    return write


def _file_store(workdir: str) -> None:
    key = _key("hit")
    reference_cache = diskcache.Cache(os.path.join(workdir, "diskcache"))
    try:
        reference_cache.set(key, VALUE)
        set_reference = per_call(lambda: reference_cache.set(key, VALUE), 2_000)
        show("diskcache.Cache.set (reference)", set_reference)
        for fmt in ("json", "pickle"):
            store = FileSystemCacheDataStore(os.path.join(workdir, f"files-{fmt}"), serialization_format=fmt)
            store.store(key, VALUE, ttl="1h")
            get_reference, hit = best_interleaved(lambda: reference_cache.get(key), lambda: store.retrieve(key), 1_000)
            show("diskcache.Cache.get hit (reference)", get_reference)
            show(f"FileSystemCacheDataStore.retrieve hit, {fmt}", hit, get_reference, "diskcache get")
            # Both write an entry file of their own in the same directory, in alternating rounds.
            plain_path = os.path.join(store.current_version_dir, f"{_key('plain')}.{store.compression_extension}")
            plain, write = best_interleaved(
                _plain_writer(plain_path, fmt), lambda: store.store(key, VALUE, ttl="1h"), 300, rounds=10
            )
            dump = "json.dump" if fmt == "json" else "pickle.dump"
            show(f"gzip.open + {dump} at the entry path (reference)", plain)
            show(f"FileSystemCacheDataStore.store, {fmt}", write, plain, f"gzip.open + {dump}")
            show(f"FileSystemCacheDataStore.store, {fmt}", write, set_reference, "diskcache set")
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
    show("redis-py GET hit (reference)", reference)
    show("RedisCacheDataStore.retrieve hit (TTL + GET)", hit, reference, "GET")
    set_reference, write = best_interleaved(
        lambda: raw.setex(key, 3600, TEXT_VALUE), lambda: store.store(key, TEXT_VALUE, ttl="1h"), 1_000
    )
    show("redis-py SETEX (reference)", set_reference)
    show("RedisCacheDataStore.store with ttl (SETEX)", write, set_reference, "SETEX")
    store.client.flushdb()


def run() -> None:
    workdir = tempfile.mkdtemp(prefix="tovu-bench-cache-")
    try:
        _file_store(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    _redis_store()
