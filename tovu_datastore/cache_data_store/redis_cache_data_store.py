"""Cache data store that keeps each entry as a Redis string key with the server's own expiry."""

from datetime import timedelta
from typing import Any

from tovu_core.utils.imports import check_optional_packages

from tovu_datastore.cache_data_store.cache_data_store import BaseCacheDataStore, CacheMatchingStrategy

# A cache call must give up quickly when the server cannot be reached: it then reads as a miss. The client's own
# defaults would retry ten times with growing pauses, for many seconds per call. One immediate retry on a
# connection error is kept, so that a pooled connection the server has dropped (after a restart, say) is replaced
# without losing the call; a time-out is not retried, so a silent server costs one time-out per call.
REDIS_SOCKET_CONNECT_TIMEOUT = 1.0
REDIS_SOCKET_TIMEOUT = 2.0
REDIS_RETRIES = 1

# TTL answers that mean the key is expired (0) or does not exist (-2).
_EXPIRED_TTLS = {0, -2}


class RedisCacheDataStore(BaseCacheDataStore):
    """Cache data store that keeps its entries in a Redis database.

    Each entry is one Redis string key named after the cache key; an entry with a time-to-live carries it as the
    key's expiry on the server. Every key of the selected database counts as an entry: listing, fuzzy matching and
    `clear` act on the whole database. Replies are decoded, so values come back as text. A lookup or a listing
    deletes a key whose TTL answer says it is missing or expired, in a command of its own, so a write of that key
    landing in between is deleted with it.

    Every operation swallows the client's errors and gives a neutral result instead: a lookup reads as a miss, a
    listing is empty, and a write, a deletion or a clear does nothing. A server that cannot be reached costs a
    time-out of a few seconds at most per call.

    Attributes:
        client (redis.StrictRedis): The Redis client.
    """

    def __init__(
        self,
        host: str,
        port: int,
        password: str,
        db: int = 0,
        ssl: bool = False,
        matching_strategy: CacheMatchingStrategy = CacheMatchingStrategy.EXACT,
        fuzzy_distance_ratio: float = 0.05,
    ):
        """Initialize the Redis cache data store.

        No command is sent to the server here: an unreachable server or a wrong password shows only in later
        operations, as neutral results.

        Args:
            host (str): The Redis server's host name or address.
            port (int): The Redis server's port.
            password (str): The password, or an empty text or None for none.
            db (int, optional): The database number. Defaults to 0.
            ssl (bool, optional): Whether to connect over TLS. Defaults to False.
            matching_strategy (CacheMatchingStrategy, optional): The key matching strategy.
                Defaults to CacheMatchingStrategy.EXACT.
            fuzzy_distance_ratio (float, optional): The largest accepted edit distance under the fuzzy strategy,
                as a fraction of the looked-up key's length, between 0 and 1. Defaults to 0.05.

        Raises:
            ImportError: If the `redis` package is not installed.
            ValueError: If the base refuses the matching strategy or the ratio.
        """
        check_optional_packages("redis", extras="redis")
        from redis import StrictRedis
        from redis.backoff import NoBackoff
        from redis.exceptions import ConnectionError as RedisConnectionError
        from redis.retry import Retry

        self.client = StrictRedis(
            host=host,
            port=port,
            db=db,
            password=password,
            ssl=ssl,
            decode_responses=True,
            socket_connect_timeout=REDIS_SOCKET_CONNECT_TIMEOUT,
            socket_timeout=REDIS_SOCKET_TIMEOUT,
            retry=Retry(NoBackoff(), REDIS_RETRIES, supported_errors=(RedisConnectionError,)),
        )
        super().__init__(matching_strategy, fuzzy_distance_ratio)

    def retrieve_all_keys(self) -> list[str]:
        """Retrieve every key of the database that has not expired, deleting the expired ones.

        Returns:
            list[str]: The keys in the order of the server's reply, or an empty list if the server fails.
        """
        try:
            all_keys = self.client.keys()
            valid_keys = []
            for key in all_keys:
                ttl = self.client.ttl(key)
                if ttl in _EXPIRED_TTLS:
                    self.delete(key)
                    continue
                valid_keys.append(key)
            return valid_keys
        except Exception:
            return []

    def delete(self, key: str | list[str]) -> None:
        """Delete one key, or every key of a list in one command. Missing keys are no error.

        Args:
            key (str | list[str]): The key or keys to delete.
        """
        try:
            if isinstance(key, str):
                self.client.delete(key)
            elif key:
                self.client.delete(*key)
        except Exception:
            pass

    def clear(self) -> None:
        """Remove every key of the selected database, not only the store's own."""
        try:
            self.client.flushdb()
        except Exception:
            pass

    def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Store a value under a key, with the time-to-live as the key's expiry.

        Args:
            key (str): The cache key.
            value (Any): The value, as the client accepts it (text, bytes or a number); any other value is
                refused by the client and nothing is written. Only text reads back as written: numbers come
                back as text, and bytes that are not UTF-8 read as a miss.
            ttl (int | None, optional): The time-to-live in seconds; None or 0 means no expiry. Defaults to None.
        """
        try:
            if ttl:
                self.client.setex(key, timedelta(seconds=ttl), value)
            else:
                self.client.set(key, value)
        except Exception:
            pass

    def _retrieve_exact(self, key: str) -> Any:
        """Retrieve the value stored under exactly this key, deleting it when its TTL answer says it expired.

        Args:
            key (str): The cache key.

        Returns:
            Any: The stored value as text, or None when there is none or the server fails.
        """
        try:
            ttl = self.client.ttl(key)
            if ttl in _EXPIRED_TTLS:
                self.delete(key)
                return None
            return self.client.get(key)
        except Exception:
            return None
