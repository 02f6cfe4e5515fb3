"""The cache package's exports and the deprecated module of key functions, each checked in a fresh interpreter."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def run_python(code):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=REPO, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_package_exports_the_three_stores_and_loads_no_optional_client():
    report = run_python(
        """
        import json, sys, warnings
        warnings.simplefilter("error")
        namespace = {}
        exec("from tovu_datastore.cache_data_store import *", namespace)
        import tovu_datastore.cache_data_store as package
        from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore
        print(json.dumps({
            "star": sorted(name for name in namespace if name != "__builtins__"),
            "all": package.__all__,
            "doc": package.__doc__,
            "same_class": package.FileSystemCacheDataStore is FileSystemCacheDataStore,
            "base_exported": hasattr(package, "BaseCacheDataStore"),
            "loaded": sorted(name for name in ("redis", "Levenshtein") if name in sys.modules),
        }))
        """
    )
    assert report == {
        "star": ["FileSystemCacheDataStore", "InMemoryCacheDataStore", "RedisCacheDataStore"],
        "all": ["FileSystemCacheDataStore", "InMemoryCacheDataStore", "RedisCacheDataStore"],
        "doc": "Modules containing cache data store implementations to be used in Gen AI applications.",
        "same_class": True,
        "base_exported": False,
        "loaded": [],
    }


def test_deprecated_module_warns_once_and_reexports_the_same_functions():
    report = run_python(
        """
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tovu_datastore.cache_data_store
            import tovu_datastore.cache_data_store.utils as utils
            before = len(caught)
            import tovu_datastore.cache_data_store.cache_data_store_utils as old
            import tovu_datastore.cache_data_store.cache_data_store_utils
        print(json.dumps({
            "before": before,
            "warnings": [(w.category.__name__, str(w.message), w.filename) for w in caught],
            "same": [old.generate_cache_key is utils.generate_cache_key,
                     old.generate_key_from_func is utils.generate_key_from_func,
                     old.logger is utils.logger],
            "names": sorted(name for name in vars(old) if not name.startswith("_")),
        }))
        """
    )
    assert report["before"] == 0
    assert report["warnings"] == [
        [
            "DeprecationWarning",
            "The module 'tovu_datastore.cache_data_store.cache_data_store_utils' is deprecated. "
            "Please use 'tovu_datastore.cache_data_store.utils' instead.",
            "<string>",  # attributed to the importing code
        ]
    ]
    assert report["same"] == [True, True, True]
    # Everything public in the key module, plus its own `warnings`; nothing else leaks through the star import.
    assert report["names"] == [
        "Any", "LoggerManager", "generate_cache_key", "generate_key_from_func", "hashlib", "logger", "os", "warnings"
    ]
