"""In-memory cache store: exact and fuzzy lookup, time-to-live, and the cache decorator."""

import asyncio

from tovu_datastore.cache_data_store.in_memory_cache_data_store import InMemoryCacheDataStore


async def run() -> None:
    store = InMemoryCacheDataStore()
    store.store("capital of France", "Paris", ttl="1h")
    store.store("capital of Italy", "Rome")
    print(f"exact lookup 'capital of France' -> {store.retrieve('capital of France')!r}")
    print(f"exact lookup 'capital of france' -> {store.retrieve('capital of france')!r}")
    print(f"keys: {store.retrieve_all_keys()}")

    fuzzy = InMemoryCacheDataStore(matching_strategy="fuzzy", fuzzy_distance_ratio=0.1)
    fuzzy.store("What is the capital of France?", "Paris")
    for question in ("What is the capital of france?", "What's the capital of France", "Capital of Spain?"):
        print(f"fuzzy lookup {question!r} -> {fuzzy.retrieve(question)!r}")

    calls = []

    @store.cache(ttl="10m")
    def slow_square(number: int) -> int:
        calls.append(number)
        return number * number

    print(f"slow_square(12) -> {slow_square(12)}, again -> {slow_square(12)}; function ran {len(calls)} time(s)")

    @store.cache(name="answer")
    async def answer(question: str) -> str:
        await asyncio.sleep(0.01)
        return f"an answer to {question!r}"

    first = await answer("why?")
    second = await answer("why?")
    print(f"async answer -> {first!r}; second call served from the cache: {first is second}")
    store.clear()
    print(f"after clear: {store.retrieve_all_keys()}")
