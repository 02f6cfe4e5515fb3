"""Cache data store that keeps its entries in process memory."""

import threading
import time
from typing import Any

from tovu_datastore.cache_data_store.cache_data_store import BaseCacheDataStore, CacheMatchingStrategy


class InMemoryCacheDataStore(BaseCacheDataStore):
    """Cache data store that keeps its entries in a mapping in process memory.

    Each entry is a `(value, expire_time)` tuple, where `expire_time` is the absolute expiry in seconds since
    the epoch, or None for an entry that never expires. Values are held by reference, not copied. Expired
    entries are removed when they are read or when the keys are listed; nothing runs in the background.

    The store may be used from several threads at once: every access to the mapping holds the store's lock.
    A store can be copied and pickled; the copy gets a lock of its own.

    Attributes:
        in_memory_cache (dict[str, tuple[Any, float | None]]): The entries, in insertion order.
        retrieval_method (Callable[[str], Any]): The lookup that `retrieve` uses, chosen by the strategy.
        fuzzy_distance_ratio (float): The largest accepted edit distance under the fuzzy strategy, as a
            fraction of the looked-up key's length.
    """

    def __init__(
        self,
        matching_strategy: CacheMatchingStrategy = CacheMatchingStrategy.EXACT,
        fuzzy_distance_ratio: float = 0.05,
    ):
        """Initialize the in-memory cache data store.

        Args:
            matching_strategy (CacheMatchingStrategy, optional): The key matching strategy.
                Defaults to CacheMatchingStrategy.EXACT.
            fuzzy_distance_ratio (float, optional): The largest accepted edit distance under the fuzzy strategy,
                as a fraction of the looked-up key's length, between 0 and 1. Defaults to 0.05.

        Raises:
            ValueError: If the matching strategy is not supported or if fuzzy_distance_ratio is not between 0 and 1.
        """
        self.in_memory_cache: dict[str, tuple[Any, float | None]] = {}
        # Re-entrant, because the listing and the expiry check remove entries through `delete`, which locks too.
        self._lock = threading.RLock()
        super().__init__(matching_strategy, fuzzy_distance_ratio)

    def __getstate__(self) -> dict[str, Any]:
        """Give the state that a copy or a pickle takes: everything but the lock, which cannot be copied.

        The mapping is taken under the lock, so a copy made while other threads use the store is consistent and
        has a mapping of its own (a shallow copy shares the values, not the mapping).
        """
        with self._lock:
            state = super().__getstate__()
            state["in_memory_cache"] = dict(self.in_memory_cache)
        del state["_lock"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """Restore a copied or unpickled store, with a lock of its own and its lookup bound to itself."""
        super().__setstate__(state)
        self._lock = threading.RLock()

    def retrieve_all_keys(self) -> list[str]:
        """Retrieve all live keys, removing every entry that has expired.

        Returns:
            list[str]: The live keys, in insertion order.
        """
        with self._lock:
            current_time = time.time()
            valid_keys = [
                key
                for key, (_, expire_time) in self.in_memory_cache.items()
                if expire_time is None or expire_time > current_time
            ]
            live = set(valid_keys)
            expired_keys = [key for key in self.in_memory_cache if key not in live]
            for key in expired_keys:
                self.delete(key)
            return valid_keys

    def delete(self, key: str | list[str]) -> None:
        """Delete the entry of one key or of each key of a list; absent keys are skipped.

        Args:
            key (str | list[str]): The key or keys to delete.
        """
        if isinstance(key, str):
            key = [key]
        with self._lock:
            for item in key:
                self.in_memory_cache.pop(item, (None, None))

    def clear(self) -> None:
        """Remove all entries."""
        with self._lock:
            self.in_memory_cache.clear()

    def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Store a value under a key, replacing any entry there.

        Args:
            key (str): The cache key.
            value (Any): The value to store, held by reference.
            ttl (int | None, optional): The time-to-live in seconds. None or 0 means the entry never expires.
                Defaults to None.
        """
        expire_time = time.time() + ttl if ttl else None
        with self._lock:
            self.in_memory_cache[key] = (value, expire_time)

    def _retrieve_exact(self, key: str) -> Any:
        """Retrieve the value stored under exactly this key; an expired entry is removed.

        Args:
            key (str): The cache key.

        Returns:
            Any: The stored value, or None when the key is absent or its entry has expired.
        """
        with self._lock:
            value, expire_time = self.in_memory_cache.get(key, (None, None))
            if expire_time is None:
                return value
            if expire_time > time.time():
                return value
            if expire_time <= time.time():
                self.delete(key)
            return None
