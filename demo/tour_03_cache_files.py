"""File-system cache store: gzip entry files in a versioned directory, in JSON or pickle."""

import os
import tempfile

from tovu_datastore.cache_data_store import FileSystemCacheDataStore


def run() -> None:
    with tempfile.TemporaryDirectory(prefix="tovu-tour-") as cache_dir:
        store = FileSystemCacheDataStore(cache_dir, cache_version="1.0.0")
        store.store("capital-of-france", {"answer": "Paris", "sources": ("atlas", "wiki")}, ttl="1d")
        store.store("greeting", "hello")
        print(f"files in the version directory: {sorted(os.listdir(store.current_version_dir))}")
        print(f"lookup 'capital-of-france' -> {store.retrieve('capital-of-france')!r} (a tuple comes back as a list)")
        print(f"keys: {sorted(store.retrieve_all_keys())}")

        pickled = FileSystemCacheDataStore(cache_dir, serialization_format="pickle")
        pickled.store("capital-of-france", {"answer": "Paris", "sources": ("atlas", "wiki")})
        print(f"pickle lookup -> {pickled.retrieve('capital-of-france')!r} (types kept)")

        try:
            store.store("../outside", "value")
        except ValueError as error:
            print(f"key '../outside' refused: {error}")

        calls = []

        @store.cache(ttl="10m")
        def slow_square(number: int) -> int:
            calls.append(number)
            return number * number

        print(f"slow_square(7) -> {slow_square(7)}, again -> {slow_square(7)}; function ran {len(calls)} time(s)")

        FileSystemCacheDataStore(cache_dir, cache_version="2.0.0")
        print(f"a store of version 2.0.0 removed the other versions: {sorted(os.listdir(cache_dir))}")
