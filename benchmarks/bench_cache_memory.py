"""In-memory cache store: exact hits, decorator hits and fuzzy lookups, against plain references."""

import functools
import hashlib

from cachetools import TTLCache

from benchmarks.timing import per_call, show
from tovu_datastore.cache_data_store.in_memory_cache_data_store import InMemoryCacheDataStore


def _keys(count: int, salt: str = "") -> list[str]:
    return [hashlib.sha256(f"{salt}{number}".encode()).hexdigest() for number in range(count)]


def run() -> None:
    key = _keys(1)[0]

    plain = {key: "value"}
    reference = per_call(lambda: plain.get(key), 200_000)
    show("dict.get hit (reference)", reference)

    ttl_cache = TTLCache(maxsize=1024, ttl=3600)
    ttl_cache[key] = "value"
    ttl_reference = per_call(lambda: ttl_cache.get(key), 200_000)
    show("cachetools.TTLCache.get hit", ttl_reference, reference, "dict.get")

    store = InMemoryCacheDataStore()
    store.store(key, "value")
    store.store("expiring", "value", "1h")
    hit = per_call(lambda: store.retrieve(key), 200_000)
    show("InMemoryCacheDataStore.retrieve hit, no expiry, against dict.get", hit, reference, "dict.get")
    show("InMemoryCacheDataStore.retrieve hit, no expiry, against TTLCache", hit, ttl_reference, "TTLCache.get")
    expiring_hit = per_call(lambda: store.retrieve("expiring"), 200_000)
    show("InMemoryCacheDataStore.retrieve hit, with expiry", expiring_hit, ttl_reference, "TTLCache.get")

    @functools.lru_cache(maxsize=None)
    def by_lru(x: int, y: str) -> str:
        return y * x

    @store.cache()
    def by_store(x: int, y: str) -> str:
        return y * x

    @store.cache(key_func=lambda x, y: f"{x}:{y}")
    def by_store_own_key(x: int, y: str) -> str:
        return y * x

    by_lru(3, "ab"), by_store(3, "ab"), by_store_own_key(3, "ab")
    lru_hit = per_call(lambda: by_lru(3, "ab"), 200_000)
    show("functools.lru_cache hit (reference)", lru_hit)
    show("cache decorator hit, default SHA-256 key", per_call(lambda: by_store(3, "ab"), 100_000), lru_hit, "lru")
    show(
        "cache decorator hit, own key function",
        per_call(lambda: by_store_own_key(3, "ab"), 100_000),
        lru_hit,
        "lru",
    )

    previous = None
    missing = _keys(1, salt="absent")[0]
    for count in (1_000, 10_000, 100_000):
        fuzzy = InMemoryCacheDataStore("fuzzy")
        for stored in _keys(count):
            fuzzy.store(stored, "value")
        rounds = max(3, 20_000 // count)
        seconds = per_call(lambda: fuzzy.retrieve(missing), rounds, repeat=3)
        label = f"fuzzy retrieve, full scan of {count:,} 64-character keys"
        if previous is None:
            show(label, seconds)
        else:
            show(label, seconds, previous, "10x fewer keys")
        previous = seconds
    show("fuzzy retrieve per stored key, of 100,000", previous / 100_000)
