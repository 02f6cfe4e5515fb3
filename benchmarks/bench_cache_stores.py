"""File-system and Redis cache stores, against diskcache and raw redis-py on the same machine and server."""

import hashlib
import os
import shutil
import tempfile
from urllib.parse import urlparse

import time
from collections.abc import Callable

import diskcache

from benchmarks.timing import per_call, show
from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore
from tovu_datastore.cache_data_store.redis_cache_data_store import RedisCacheDataStore

VALUE = {"answer": "Paris is the capital of France.", "tokens": list(range(50))}
TEXT_VALUE = "Paris is the capital of France. " * 8


def _best_interleaved(reference: Callable[[], object], measured: Callable[[], object], number: int, rounds: int = 15):
    """Best seconds per call of each, measured in alternating rounds so both meet the same machine load."""
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for index, func in enumerate((reference, measured)):
            began = time.perf_counter()
            for _ in range(number):
                func()
            best[index] = min(best[index], (time.perf_counter() - began) / number)
    return best


def _key(salt: str) -> str:
    return hashlib.sha256(salt.encode()).hexdigest()


def _file_store(workdir: str) -> None:
    key = _key("hit")
    reference_cache = diskcache.Cache(os.path.join(workdir, "diskcache"))
    try:
        reference_cache.set(key, VALUE)
        get_reference = per_call(lambda: reference_cache.get(key), 5_000)
        show("diskcache.Cache.get hit (reference)", get_reference)
        set_reference = per_call(lambda: reference_cache.set(key, VALUE), 2_000)
        show("diskcache.Cache.set (reference)", set_reference)
    finally:
        reference_cache.close()

    for fmt in ("json", "pickle"):
        store = FileSystemCacheDataStore(os.path.join(workdir, f"files-{fmt}"), serialization_format=fmt)
        store.store(key, VALUE, ttl="1h")
        hit = per_call(lambda: store.retrieve(key), 5_000)
        show(f"FileSystemCacheDataStore.retrieve hit, {fmt}", hit, get_reference, "diskcache get")
        write = per_call(lambda: store.store(key, VALUE, ttl="1h"), 2_000)
        show(f"FileSystemCacheDataStore.store, {fmt}", write, set_reference, "diskcache set")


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
    reference, hit = _best_interleaved(lambda: raw.get(key), lambda: store.retrieve(key), 1_000)
    show("redis-py GET hit (reference)", reference)
    show("RedisCacheDataStore.retrieve hit (TTL + GET)", hit, reference, "GET")
    set_reference, write = _best_interleaved(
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
