"""Cache store base: construction, time-to-live conversion on store, exact and fuzzy lookup."""

import sys

import pytest

from tovu_datastore.cache_data_store.cache_data_store import BaseCacheDataStore, CacheMatchingStrategy

HOOKS = ("retrieve_all_keys", "delete", "clear", "_store", "_retrieve_exact")


class RecordingStore(BaseCacheDataStore):
    """A dict-backed store that records the hook calls the base makes."""

    def __init__(self, *args, **kwargs):
        self.data = {}
        self.calls = []
        super().__init__(*args, **kwargs)

    def retrieve_all_keys(self):
        self.calls.append(("retrieve_all_keys",))
        return list(self.data)

    def delete(self, key):
        for item in [key] if isinstance(key, str) else key:
            self.data.pop(item, None)

    def clear(self):
        self.data.clear()

    def _store(self, key, value, ttl=None):
        self.calls.append(("_store", key, value, ttl))
        self.data[key] = value
        return "ignored"

    def _retrieve_exact(self, key):
        self.calls.append(("_retrieve_exact", key))
        return self.data.get(key)


def fuzzy_store(keys, ratio=0.05):
    store = RecordingStore(CacheMatchingStrategy.FUZZY, ratio)
    for key in keys:
        store.data[key] = f"value of {key}"
    return store


def test_matching_strategy_members():
    assert [(m.name, m.value) for m in CacheMatchingStrategy] == [("EXACT", "exact"), ("FUZZY", "fuzzy")]
    assert CacheMatchingStrategy.FUZZY == "fuzzy"


@pytest.mark.parametrize("missing", HOOKS)
def test_store_missing_any_hook_cannot_be_built(missing):
    body = {name: (lambda self, *args: None) for name in HOOKS if name != missing}
    incomplete = type("Incomplete", (BaseCacheDataStore,), body)
    with pytest.raises(TypeError):
        incomplete()


def test_base_itself_cannot_be_built():
    with pytest.raises(TypeError):
        BaseCacheDataStore()


def test_defaults_and_bound_retrieval_method():
    store = RecordingStore()
    assert store.retrieval_method == store._retrieve_exact
    assert store.fuzzy_distance_ratio == 0.05
    fuzzy = RecordingStore("fuzzy")
    assert fuzzy.retrieval_method == fuzzy._retrieve_fuzzy
    assert RecordingStore("exact", 1).fuzzy_distance_ratio == 1


@pytest.mark.parametrize(
    ("strategy", "ratio", "message"),
    [
        ("EXACT", 0.05, "Unsupported matching strategy: 'EXACT'. Supported strategies: exact, fuzzy"),
        ("levenshtein", 2, "Unsupported matching strategy: 'levenshtein'. Supported strategies: exact, fuzzy"),
        (None, 0.05, "Unsupported matching strategy: None. Supported strategies: exact, fuzzy"),
        (CacheMatchingStrategy.EXACT, 2, "Fuzzy distance ratio must be between 0 and 1."),
        (CacheMatchingStrategy.FUZZY, -0.01, "Fuzzy distance ratio must be between 0 and 1."),
        (CacheMatchingStrategy.FUZZY, float("nan"), "Fuzzy distance ratio must be between 0 and 1."),
    ],
)
def test_constructor_refusals(strategy, ratio, message):
    with pytest.raises(ValueError) as caught:
        RecordingStore(strategy, ratio)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("ttl", "seen"),
    [(None, None), (0, 0), ("1h", 3600), (" 2M ", 120), (90, 90), ("15", 15)],
)
def test_store_converts_time_to_live(ttl, seen):
    store = RecordingStore()
    assert store.store("k", "v", ttl) is None
    assert store.calls == [("_store", "k", "v", seen)]


@pytest.mark.parametrize("ttl", [-1, "-1h", "", "5ms", 1.5])
def test_refused_time_to_live_stores_nothing(ttl):
    store = RecordingStore()
    with pytest.raises(ValueError):
        store.store("k", "v", ttl)
    assert store.calls == []
    assert store.data == {}


def test_exact_lookup_needs_no_levenshtein(monkeypatch):
    # A module set to None in sys.modules cannot be imported, as if the package were not installed.
    monkeypatch.setitem(sys.modules, "Levenshtein", None)
    store = RecordingStore()
    store.store("key", "value")
    assert store.retrieve("key") == "value"
    assert store.retrieve("kex") is None
    assert ("retrieve_all_keys",) not in store.calls


def test_fuzzy_lookup_fails_at_lookup_without_levenshtein(monkeypatch):
    monkeypatch.setitem(sys.modules, "Levenshtein", None)
    store = fuzzy_store(["a" * 20])  # construction does not need the package
    with pytest.raises(ImportError):
        store.retrieve("a" * 20)
    assert store.calls == []


def test_fuzzy_lookup_in_empty_store_reads_nothing():
    store = fuzzy_store([])
    assert store.retrieve("anything at all, long enough") is None
    assert store.calls == [("retrieve_all_keys",)]


def test_identical_key_ends_the_scan_even_at_ratio_zero():
    key = "x" * 30
    store = fuzzy_store(["x" * 29 + "y", key, "z" * 30], ratio=0)
    assert store.retrieve(key) == f"value of {key}"
    assert store.calls == [("retrieve_all_keys",), ("_retrieve_exact", key)]


def test_identical_key_that_reads_none_is_final():
    # The identical key's entry is gone by the time it is read; a near key is not tried instead.
    key = "y" * 30
    store = fuzzy_store([key, "y" * 29 + "z"], ratio=1)
    store.data[key] = None
    assert store.retrieve(key) is None
    assert store.calls[-1] == ("_retrieve_exact", key)


def test_first_of_equally_near_keys_wins():
    store = fuzzy_store(["abcdefghijklmnopqrsX", "abcdefghijklmnopqrsY"])
    assert store.retrieve("abcdefghijklmnopqrst") == "value of abcdefghijklmnopqrsX"


def test_nearest_key_wins_over_an_earlier_farther_one():
    store = fuzzy_store(["abcdefghij" + "XY" + "mnopqrst", "abcdefghijklmnopqrsZ"], ratio=0.1)
    assert store.retrieve("abcdefghijklmnopqrst") == "value of abcdefghijklmnopqrsZ"


@pytest.mark.parametrize(
    ("length", "edits", "ratio", "hit"),
    [
        (19, 1, 0.05, False),  # bound 0.95
        (20, 1, 0.05, True),  # bound 1.0, equality accepted
        (39, 2, 0.05, False),
        (40, 2, 0.05, True),
        (100, 29, 0.29, False),  # bound 28.999999999999996, not rounded up
        (100, 28, 0.29, True),
        (10, 10, 1, True),
        (10, 1, 0, False),
    ],
)
def test_fuzzy_bound(length, edits, ratio, hit):
    key = "k" * length
    stored = "k" * (length - edits) + "#" * edits
    store = fuzzy_store([stored], ratio=ratio)
    assert store.retrieve(key) == (f"value of {stored}" if hit else None)


def test_empty_key_matches_only_an_empty_stored_key():
    assert fuzzy_store(["a"], ratio=1).retrieve("") is None
    assert fuzzy_store(["a", ""], ratio=1).retrieve("") == "value of "


def test_ratio_is_read_at_every_lookup():
    store = fuzzy_store(["k" * 19 + "#"])
    assert store.retrieve("k" * 20) is not None
    store.fuzzy_distance_ratio = 0
    assert store.retrieve("k" * 20) is None
