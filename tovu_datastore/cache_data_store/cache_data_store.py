"""Base class of the cache data stores, the key matching strategies and the `cache` decorator."""

import asyncio
import functools
from abc import ABC, abstractmethod
from enum import StrEnum
from typing import Any, Callable, ParamSpec, TypeVar, cast

from tovu_core.utils.imports import check_optional_packages

from tovu_datastore.cache_data_store.utils import generate_key_from_func
from tovu_datastore.utils import convert_ttl_to_seconds

P = ParamSpec("P")
T = TypeVar("T")


class CacheMatchingStrategy(StrEnum):
    """How a cache store matches a looked-up key against the stored keys.

    Attributes:
        EXACT: The cache key must match the query exactly.
        FUZZY: The cache key must match the query with fuzzy matching.
    """

    EXACT = "exact"
    FUZZY = "fuzzy"


class _OwnLookup:
    """Stands for a store's lookup bound to the store itself while the store is copied or pickled."""

    def __init__(self, function: Callable[..., Any]):
        self.function = function


class BaseCacheDataStore(ABC):
    """Abstract base of the cache data stores.

    The base turns time-to-live values into seconds, looks keys up with the matching strategy chosen at
    construction, and provides the `cache` decorator; the concrete stores keep the data.

    Fuzzy matching takes the stored key with the smallest Levenshtein edit distance to the looked-up key, if
    that distance is at most `fuzzy_distance_ratio` times the looked-up key's length. It depends on the textual
    similarity between keys, so it is meant for keys that are plain text: do not use it when the keys are a hash
    or an encryption of the input data, such as the default keys of the `cache` decorator.

    Attributes:
        retrieval_method (Callable[[str], Any]): The lookup that `retrieve` uses, chosen by the strategy.
        fuzzy_distance_ratio (float): The largest accepted edit distance under the fuzzy strategy, as a
            fraction of the looked-up key's length.
    """

    def __init__(
        self,
        matching_strategy: CacheMatchingStrategy = CacheMatchingStrategy.EXACT,
        fuzzy_distance_ratio: float = 0.05,
    ):
        """Initialize the cache data store.

        Args:
            matching_strategy (CacheMatchingStrategy, optional): The key matching strategy.
                Defaults to CacheMatchingStrategy.EXACT.
            fuzzy_distance_ratio (float, optional): The largest accepted edit distance under the fuzzy strategy,
                as a fraction of the looked-up key's length, between 0 and 1. Defaults to 0.05.

        Raises:
            ValueError: If the matching strategy is not supported or if fuzzy_distance_ratio is not between 0 and 1.
        """
        strategies = {
            CacheMatchingStrategy.EXACT: self._retrieve_exact,
            CacheMatchingStrategy.FUZZY: self._retrieve_fuzzy,
        }
        self.retrieval_method = strategies.get(matching_strategy)

        if not self.retrieval_method:
            supported_strategies = ", ".join(strategy.value for strategy in CacheMatchingStrategy)
            raise ValueError(
                f"Unsupported matching strategy: {matching_strategy!r}. Supported strategies: {supported_strategies}"
            )

        if not 0 <= fuzzy_distance_ratio <= 1:
            raise ValueError("Fuzzy distance ratio must be between 0 and 1.")

        self.fuzzy_distance_ratio = fuzzy_distance_ratio

    def __getstate__(self) -> dict[str, Any]:
        """Give the state that a copy or a pickle takes.

        A lookup bound to this very store is handed on as its function alone, so that the copy binds it to
        itself; a lookup bound to any other object is handed on as it is.
        """
        state = self.__dict__.copy()
        method = state.get("retrieval_method")
        if getattr(method, "__self__", None) is self:
            state["retrieval_method"] = _OwnLookup(method.__func__)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """Restore a copied or unpickled store, its own lookup bound to itself."""
        self.__dict__.update(state)
        lookup = state.get("retrieval_method")
        if isinstance(lookup, _OwnLookup):
            self.retrieval_method = lookup.function.__get__(self)

    def store(self, key: str, value: Any, ttl: int | str | None = None) -> None:
        """Store a value under a key.

        Args:
            key (str): The cache key.
            value (Any): The value to store.
            ttl (int | str | None, optional): The time-to-live, in seconds or as text such as "1h", "1d", "1w"
                or "1y". None means the entry never expires. Defaults to None.

        Raises:
            ValueError: If the time-to-live is negative, empty or malformed; nothing is stored then.
        """
        if ttl is not None:
            ttl = convert_ttl_to_seconds(ttl)
        self._store(key, value, ttl)

    def retrieve(self, key: str) -> Any:
        """Retrieve the value stored under a key, matched with the store's strategy.

        Args:
            key (str): The cache key.

        Returns:
            Any: The stored value, or None when there is none.
        """
        return self.retrieval_method(key)

    @abstractmethod
    def retrieve_all_keys(self) -> list[str]:
        """Retrieve all keys in the storage.

        This method must be implemented by subclasses. The order of the list is the order in which fuzzy
        matching compares the keys.

        Returns:
            list[str]: All keys in the storage.

        Raises:
            NotImplementedError: If the method is not implemented.
        """
        raise NotImplementedError

    @abstractmethod
    def delete(self, key: str | list[str]) -> None:
        """Delete the cache data of one key or of each key of a list.

        This method must be implemented by subclasses.

        Args:
            key (str | list[str]): The key or keys to delete.

        Raises:
            NotImplementedError: If the method is not implemented.
        """
        raise NotImplementedError

    @abstractmethod
    def clear(self) -> None:
        """Remove all cache data from the storage.

        This method must be implemented by subclasses.

        Raises:
            NotImplementedError: If the method is not implemented.
        """
        raise NotImplementedError

    @abstractmethod
    def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Store a value under a key in the storage.

        This method must be implemented by subclasses.

        Args:
            key (str): The cache key.
            value (Any): The value to store.
            ttl (int | None, optional): The time-to-live in whole seconds. None or 0 means the entry never
                expires. Defaults to None.

        Raises:
            NotImplementedError: If the method is not implemented.
        """
        raise NotImplementedError

    @abstractmethod
    def _retrieve_exact(self, key: str) -> Any:
        """Retrieve the value stored under exactly this key.

        This method must be implemented by subclasses.

        Args:
            key (str): The cache key.

        Returns:
            Any: The stored value, or None when there is none.

        Raises:
            NotImplementedError: If the method is not implemented.
        """
        raise NotImplementedError

    def _retrieve_fuzzy(self, key: str) -> Any:
        """Retrieve the value of the stored key nearest to `key` by Levenshtein edit distance.

        An identical stored key is taken at once. Otherwise the nearest key is taken if its distance is at most
        `fuzzy_distance_ratio` times the length of `key`; of equally near keys the first listed wins.

        Args:
            key (str): The cache key.

        Returns:
            Any: The value of the nearest key within the bound, or None when there is none.
        """
        check_optional_packages("Levenshtein", extras="fuzzy")
        from Levenshtein import distance

        min_distance = float("inf")
        best_match = None
        cached_keys = self.retrieve_all_keys()
        for cached_key in cached_keys:
            current_distance = distance(cached_key, key)
            if current_distance == 0:
                return self._retrieve_exact(cached_key)
            if current_distance < min_distance:
                min_distance = current_distance
                best_match = cached_key

        fuzzy_max_distance = self.fuzzy_distance_ratio * len(key)
        if min_distance <= fuzzy_max_distance:
            return self._retrieve_exact(best_match)
        return None

    def cache(
        self,
        key_func: Callable[P, str] | None = None,
        name: str = "",
        ttl: int | str | None = None,
    ) -> Callable[[Callable[P, T]], Callable[P, T]]:
        """Make a decorator that caches a function's results in this store.

        Works for plain and coroutine functions. A result of None is not cached as a hit: the function runs
        again on the next call. Any other result, including a false one such as 0 or "", is a hit. For a
        coroutine function the store's lookup and write run on the event loop's thread, which waits for them.

        The default key reads the arguments' text forms, so arguments whose text form is abbreviated (a large
        NumPy array, a pandas frame) share a key, and a set's key differs between processes: give such
        arguments a `key_func` that reads their whole content.

        Example:
            ```python
            store = InMemoryCacheDataStore()

            @store.cache(ttl="1h")
            def answer(question: str) -> str:
                ...
            ```

        Args:
            key_func (Callable[P, str] | None, optional): A function that takes the decorated function's
                arguments and returns the cache key. None means a SHA-256 key of the function's name and the
                call's arguments. Defaults to None.
            name (str, optional): The name used in the default key in place of the function's own name.
                Defaults to "", which means the function's name.
            ttl (int | str | None, optional): The time-to-live of each stored result, in seconds or as text
                such as "1h", "1d", "1w" or "1y". None means no expiry. Defaults to None.

        Returns:
            Callable[[Callable[P, T]], Callable[P, T]]: The decorator.
        """

        def decorator(func: Callable[P, T]) -> Callable[P, T]:
            actual_key_func = key_func
            if key_func is None:
                func_name = name if name else func.__name__
                actual_key_func = functools.partial(generate_key_from_func, func_name)

            @functools.wraps(func)
            async def async_wrapper(*args: P.args, **kwargs: P.kwargs) -> T:
                key = actual_key_func(*args, **kwargs)
                cached_result = self.retrieve(key)
                if cached_result is not None:
                    return cached_result
                result = await func(*args, **kwargs)
                self.store(key, result, ttl)
                return result

            @functools.wraps(func)
            def sync_wrapper(*args: P.args, **kwargs: P.kwargs) -> T:
                key = actual_key_func(*args, **kwargs)
                cached_result = self.retrieve(key)
                if cached_result is not None:
                    return cached_result
                result = func(*args, **kwargs)
                self.store(key, result, ttl)
                return result

            if asyncio.iscoroutinefunction(func):
                return cast(Callable[P, T], async_wrapper)
            return cast(Callable[P, T], sync_wrapper)

        return decorator
