"""The cache decorator on plain and coroutine functions, over the in-memory store."""

import asyncio
import inspect
import time

import pytest

from tovu_datastore.cache_data_store.in_memory_cache_data_store import InMemoryCacheDataStore
from tovu_datastore.cache_data_store.utils import generate_key_from_func


@pytest.fixture
def store():
    return InMemoryCacheDataStore()


class Counted:
    """A function that counts its calls and returns what it is told to."""

    def __init__(self, result):
        self.result = result
        self.calls = []
        self.__name__ = "counted"

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize("result", [0, False, "", [], "value"])
def test_any_result_but_none_is_a_hit(store, result):
    func = Counted(result)
    cached = store.cache()(func)
    assert cached(1) == result
    assert cached(1) == result
    assert func.calls == [((1,), {})]


def test_none_result_is_a_miss_every_time(store):
    func = Counted(None)
    cached = store.cache()(func)
    assert cached(1) is None
    assert cached(1) is None
    assert len(func.calls) == 2
    assert list(store.in_memory_cache.values()) == [(None, None)]


def test_default_key_is_name_and_arguments(store):
    def add(a, b=2):
        return a + b

    cached = store.cache()(add)
    assert cached(1) == 3
    assert cached(1, b=2) == 3
    assert cached(a=1, b=2) == 3
    assert store.retrieve_all_keys() == [
        generate_key_from_func("add", 1),
        generate_key_from_func("add", 1, b=2),
        generate_key_from_func("add", a=1, b=2),
    ]


def test_name_replaces_the_function_name_in_the_key(store):
    def first(x):
        return "first"

    def second(x):
        return "second"

    second.__name__ = "first"
    assert store.cache()(first)(1) == "first"
    assert store.cache()(second)(1) == "first"  # same name and arguments share the entry
    assert store.cache(name="other")(second)(1) == "second"
    assert generate_key_from_func("other", 1) in store.in_memory_cache


def test_name_is_fixed_at_decoration(store):
    def func(x):
        return x

    cached = store.cache()(func)
    func.__name__ = "renamed"
    cached(1)
    assert list(store.in_memory_cache) == [generate_key_from_func("func", 1)]


def test_key_func_gets_the_call_arguments_and_its_result_is_the_key(store):
    seen = []

    def key_func(*args, **kwargs):
        seen.append((args, kwargs))
        return f"key-{args[0]}"

    cached = store.cache(key_func=key_func, name="ignored")(lambda x, y=0: x + y)
    assert cached(1, y=5) == 6
    assert cached(1, y=7) == 6  # same key, so a hit
    assert seen == [((1,), {"y": 5}), ((1,), {"y": 7})]
    assert list(store.in_memory_cache) == ["key-1"]


def test_time_to_live_is_converted_on_every_miss(store, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1000.0)
    store.cache(ttl="1h")(lambda x: x * 2)(4)
    assert list(store.in_memory_cache.values()) == [(8, 4600.0)]


def test_refused_time_to_live_raises_after_the_call_and_stores_nothing(store):
    func = Counted("result")
    cached = store.cache(ttl=-1)(func)  # accepted at decoration
    for _ in range(2):
        with pytest.raises(ValueError, match="TTL value cannot be negative"):
            cached()
    assert len(func.calls) == 2
    assert store.in_memory_cache == {}


def test_error_of_the_function_stores_nothing(store):
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError("boom")
        return "ok"

    cached = store.cache()(flaky)
    with pytest.raises(RuntimeError, match="boom"):
        cached()
    assert store.in_memory_cache == {}
    assert cached() == "ok"
    assert cached() == "ok"
    assert len(calls) == 2


def test_clear_and_delete_make_the_function_run_again(store):
    func = Counted("v")
    cached = store.cache(key_func=lambda: "k")(func)
    cached()
    store.delete("k")
    cached()
    store.clear()
    cached()
    cached()
    assert len(func.calls) == 3


def test_default_key_with_func_name_keyword_raises(store):
    with pytest.raises(TypeError):
        store.cache()(lambda **kw: kw)(func_name="x")


def test_nameless_callable_needs_a_name_or_key_func(store):
    class Nameless:
        def __call__(self):
            return 1

    with pytest.raises(AttributeError):
        store.cache()(Nameless())
    assert store.cache(name="given")(Nameless())() == 1


def test_wrapper_carries_the_function_identity(store):
    def documented(x: int) -> int:
        """Doubles x."""
        return 2 * x

    documented.extra = "attribute"
    cached = store.cache()(documented)
    assert (cached.__name__, cached.__qualname__, cached.__doc__, cached.__module__) == (
        "documented",
        documented.__qualname__,
        "Doubles x.",
        __name__,
    )
    assert cached.__wrapped__ is documented
    assert cached.extra == "attribute"
    assert cached.__annotations__ == {"x": int, "return": int}
    assert not inspect.iscoroutinefunction(cached)


def test_decorator_applied_without_call_caches_nothing(store):
    @store.cache
    def f(x):
        return x

    assert callable(f(1))  # f is the decorator, so this makes a wrapper of 1
    assert store.in_memory_cache == {}


async def test_coroutine_function_is_awaited_and_cached(store):
    calls = []

    async def fetch(x):
        calls.append(x)
        await asyncio.sleep(0)
        return x * 10

    cached = store.cache()(fetch)
    assert inspect.iscoroutinefunction(cached)
    assert cached.__wrapped__ is fetch
    assert await cached(2) == 20
    assert await cached(2) == 20
    assert calls == [2]
    assert store.retrieve(generate_key_from_func("fetch", 2)) == 20


@pytest.mark.parametrize("result", [0, False, "", [], "value"])
async def test_coroutine_any_result_but_none_is_a_hit(store, result):
    calls = []

    async def work(x):
        calls.append(x)
        await asyncio.sleep(0)
        return result

    cached = store.cache()(work)
    assert await cached(1) == result
    assert await cached(1) == result
    assert calls == [1]


async def test_coroutine_none_result_is_a_miss_and_errors_store_nothing(store):
    calls = []

    async def work(fail):
        calls.append(fail)
        if fail:
            raise KeyError("failed")
        return None

    cached = store.cache()(work)
    assert await cached(False) is None
    assert await cached(False) is None
    with pytest.raises(KeyError):
        await cached(True)
    assert calls == [False, False, True]
    assert list(store.in_memory_cache.values()) == [(None, None)]


async def test_coroutine_is_lazy_until_awaited(store):
    keys = []

    async def work():
        return "done"

    cached = store.cache(key_func=lambda: keys.append(1) or "k")(work)
    pending = cached()
    assert keys == [] and store.in_memory_cache == {}
    assert await pending == "done"
    assert keys == [1]


async def test_awaitable_from_a_plain_function_is_stored_as_is(store):
    async def inner():
        return 1

    def returns_coroutine():
        return coroutine

    coroutine = inner()
    cached = store.cache()(returns_coroutine)
    assert not inspect.iscoroutinefunction(cached)
    assert cached() is coroutine
    assert cached() is coroutine  # the coroutine object itself was cached
    assert await coroutine == 1


async def test_cancelled_call_stores_nothing(store):
    started = asyncio.Event()

    async def slow():
        started.set()
        await asyncio.sleep(10)
        return "late"

    task = asyncio.create_task(store.cache()(slow)())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert store.in_memory_cache == {}


def test_fuzzy_store_with_default_keys_takes_a_near_digest():
    store = InMemoryCacheDataStore("fuzzy")
    real = generate_key_from_func("f", 1)
    near = real[:-3] + "".join("0" if c != "0" else "1" for c in real[-3:])  # three edits away
    store.store(near, "cached elsewhere")
    assert store.cache()(lambda x: "fresh")(1) == "fresh"  # the lambda's name is "<lambda>", not "f"

    def f(x):
        return "fresh"

    assert store.cache()(f)(1) == "cached elsewhere"
