"""In-memory cache store: entries, wall-clock expiry, listing order, deletion, use from several threads, copies."""

import copy
import pickle
import sys
import threading
import time

import pytest

from tovu_datastore.cache_data_store.in_memory_cache_data_store import InMemoryCacheDataStore


class Clock:
    def __init__(self, now: float = 1_000_000.0):
        self.now = now

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(time, "time", clock)
    return clock


class DeleteRecordingStore(InMemoryCacheDataStore):
    def __init__(self, *args, **kwargs):
        self.deleted = []
        super().__init__(*args, **kwargs)

    def delete(self, key):
        self.deleted.append(key)
        super().delete(key)


@pytest.fixture
def store():
    return DeleteRecordingStore()


@pytest.mark.parametrize("ttl", [None, 0, "0h"])
def test_entry_without_time_to_live_never_expires(store, clock, ttl):
    store.store("k", "v", ttl)
    assert store.in_memory_cache["k"] == ("v", None)
    clock.now += 10**9
    assert store.retrieve("k") == "v"
    assert store.retrieve_all_keys() == ["k"]


def test_entry_expires_when_the_clock_reaches_its_expiry(store, clock):
    store.store("k", "v", "1m")
    assert store.in_memory_cache["k"] == ("v", clock.now + 60)
    clock.now += 59.5
    assert store.retrieve("k") == "v"
    clock.now += 0.5  # expiry time equal to the clock reading counts as expired
    assert store.retrieve("k") is None
    assert "k" not in store.in_memory_cache
    assert store.deleted == ["k"]


def test_missing_key_and_stored_none_read_as_none(store):
    store.store("none", None)
    assert store.retrieve("missing") is None
    assert store.retrieve("none") is None
    assert store.deleted == []


def test_storing_again_replaces_value_and_expiry_and_keeps_the_place(store, clock):
    store.store("a", 1, 10)
    store.store("b", 2)
    store.store("a", 3)  # no longer expires
    clock.now += 100
    assert store.retrieve_all_keys() == ["a", "b"]
    assert store.retrieve("a") == 3


def test_key_stored_after_removal_goes_to_the_end(store):
    for key in "abc":
        store.store(key, key)
    store.delete("a")
    store.store("a", "again")
    assert store.retrieve_all_keys() == ["b", "c", "a"]


def test_listing_removes_expired_entries_one_delete_per_key(store, clock):
    store.store("live1", 1)
    store.store("old1", 2, 5)
    store.store("live2", 3, 50)
    store.store("old2", 4, 10)
    clock.now += 10
    assert store.retrieve_all_keys() == ["live1", "live2"]
    assert list(store.in_memory_cache) == ["live1", "live2"]
    assert store.deleted == ["old1", "old2"]
    assert InMemoryCacheDataStore().retrieve_all_keys() == []


@pytest.mark.parametrize(
    ("argument", "left"),
    [
        ("a", ["b", "c"]),
        (["a"], ["b", "c"]),
        (["a", "missing"], ["b", "c"]),
        ("missing", ["a", "b", "c"]),
        ([], ["a", "b", "c"]),
        (("a", "c"), ["b"]),
        ({"b"}, ["a", "c"]),
    ],
)
def test_delete(argument, left):
    store = InMemoryCacheDataStore()
    for key in "abc":
        store.store(key, key)
    assert store.delete(argument) is None
    assert list(store.in_memory_cache) == left


@pytest.mark.parametrize("argument", [None, 5])
def test_delete_of_a_non_iterable_removes_nothing(argument):
    store = InMemoryCacheDataStore()
    store.store("a", 1)
    with pytest.raises(TypeError):
        store.delete(argument)
    assert store.retrieve("a") == 1


def test_clear_empties_the_same_mapping():
    store = InMemoryCacheDataStore()
    mapping = store.in_memory_cache
    store.store("a", 1)
    store.clear()
    assert store.retrieve_all_keys() == []
    assert store.in_memory_cache is mapping


def test_stores_are_separate_and_values_held_by_reference():
    first, second = InMemoryCacheDataStore(), InMemoryCacheDataStore()
    value = [1]
    first.store("k", value)
    value.append(2)
    assert first.retrieve("k") == [1, 2]
    assert second.retrieve("k") is None


def test_unhashable_key_raises_type_error():
    store = InMemoryCacheDataStore()
    with pytest.raises(TypeError):
        store.store(["k"], 1)


def test_constructor_passes_refusals_of_the_base():
    with pytest.raises(ValueError, match="Fuzzy distance ratio must be between 0 and 1."):
        InMemoryCacheDataStore("fuzzy", 1.5)


def test_fuzzy_lookup_skips_and_removes_expired_entries(clock):
    store = InMemoryCacheDataStore("fuzzy", 0.1)
    store.store("abcdefghijklmnopqrsX", "expired", 1)
    store.store("abcdefghijklmnopqrsY", "first live")
    store.store("abcdefghijklmnopqrsZ", "second live")
    clock.now += 1
    assert store.retrieve("abcdefghijklmnopqrst") == "first live"
    assert list(store.in_memory_cache) == ["abcdefghijklmnopqrsY", "abcdefghijklmnopqrsZ"]


@pytest.fixture
def fast_switching():
    # Let threads swap very often, so that unguarded steps interleave.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


@pytest.mark.timeout(60)
def test_concurrent_use_from_eight_threads(fast_switching):
    store = InMemoryCacheDataStore()
    stop = threading.Event()
    errors: list[BaseException] = []
    lost: list[str] = []

    def guarded(work):
        def body(*args):
            try:
                work(*args)
            except BaseException as error:  # noqa: BLE001 - reported by the main thread
                errors.append(error)
                stop.set()

        return body

    def writer(number):
        # Each writer owns one key: it leaves an expired entry there, stores a fresh one, and reads it back.
        key = f"owned-{number}"
        for round_ in range(1000):
            store._store(key, "stale", -1)
            time.sleep(0)  # give the reader of this key a chance to find the expired entry
            store.store(key, round_)
            if store.retrieve(key) != round_:
                lost.append(key)
            store.store(f"extra-{number}-{round_}", round_, 0)
        stop.set()

    def reader(number):
        # Reads the writer's key; now and then lists all keys and deletes some of the extra entries.
        turn = 0
        while not stop.is_set():
            store.retrieve(f"owned-{number}")
            turn += 1
            if turn % 20 == 0:
                store.delete([key for key in store.retrieve_all_keys()[:20] if key.startswith("extra-")])

    threads = [threading.Thread(target=guarded(writer), args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=guarded(reader), args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    assert lost == []


class SlowDeleteStore(InMemoryCacheDataStore):
    """Pauses inside the first removal of "k", the moment at which another thread may store it afresh."""

    def __init__(self):
        self.deleting = threading.Event()
        super().__init__()

    def delete(self, key):
        if key == "k" and not self.deleting.is_set():
            self.deleting.set()
            time.sleep(0.2)
        super().delete(key)


@pytest.mark.timeout(10)
@pytest.mark.parametrize(
    "expiring_read",
    [lambda store: store.retrieve("k"), lambda store: store.retrieve_all_keys()],
    ids=["retrieve", "retrieve_all_keys"],
)
def test_removal_of_an_expired_entry_spares_a_fresh_one_stored_meanwhile(expiring_read):
    store = SlowDeleteStore()
    store._store("k", "stale", -1)
    reader = threading.Thread(target=expiring_read, args=(store,))
    reader.start()
    assert store.deleting.wait(5)
    store.store("k", "fresh")  # while the reader is removing the expired entry
    reader.join()
    assert store.retrieve("k") == "fresh"


def pickled(store):
    return pickle.loads(pickle.dumps(store))


@pytest.mark.timeout(20)
@pytest.mark.parametrize("duplicate", [copy.deepcopy, pickled], ids=["deepcopy", "pickle"])
def test_copy_keeps_entries_and_settings_and_gets_a_lock_of_its_own(clock, duplicate):
    original = InMemoryCacheDataStore("fuzzy", 0.1)
    original.store("abcdefghijklmnopqrst", [1], "1m")
    original.store("forever", "v")
    original.store("expired", "old", 1)
    clock.now += 1
    twin = duplicate(original)

    held = threading.Event()
    release = threading.Event()

    def hold_the_lock():
        with original._lock:
            held.set()
            release.wait(10)

    holder = threading.Thread(target=hold_the_lock)
    holder.start()
    try:
        assert held.wait(5)
        # Used while another thread holds the original's lock.
        assert twin.in_memory_cache == {
            "abcdefghijklmnopqrst": ([1], clock.now + 59),
            "forever": ("v", None),
            "expired": ("old", clock.now),
        }
        assert twin.fuzzy_distance_ratio == 0.1
        assert twin.retrieve("abcdefghijklmnopqrsX") == [1]  # fuzzy, over the copy's own entries
        assert twin.retrieve_all_keys() == ["abcdefghijklmnopqrst", "forever"]
        twin.store("new", 1)
        twin.retrieve("abcdefghijklmnopqrst").append(2)
        twin.delete("forever")
    finally:
        release.set()
        holder.join()

    assert list(original.in_memory_cache) == ["abcdefghijklmnopqrst", "forever", "expired"]
    assert original.retrieve("abcdefghijklmnopqrst") == [1]
    assert duplicate(twin).retrieve_all_keys() == ["abcdefghijklmnopqrst", "new"]


@pytest.mark.parametrize("strategy", ["exact", "fuzzy"])
@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickled], ids=["copy", "deepcopy", "pickle"])
def test_copy_looks_up_its_own_entries(strategy, duplicate):
    original = InMemoryCacheDataStore(strategy)
    original.store("kept", "v")
    original.store("gone", "w")
    twin = duplicate(original)
    twin.store("new", 2)
    twin.delete("gone")
    assert [twin.retrieve(key) for key in ("new", "gone", "kept")] == [2, None, "v"]
    assert [original.retrieve(key) for key in ("new", "gone", "kept")] == [None, "w", "v"]


class _ReadThrough(InMemoryCacheDataStore):
    """Looks keys up in a backing store: its lookup is bound to another store on purpose."""

    def __init__(self, backing, lookup):
        super().__init__()
        self.backing = backing
        self.retrieval_method = getattr(backing, lookup)


@pytest.mark.parametrize("lookup", ["retrieve", "_retrieve_exact"])
@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickled], ids=["copy", "deepcopy", "pickle"])
def test_copy_keeps_a_lookup_bound_to_another_store(lookup, duplicate):
    store = _ReadThrough(InMemoryCacheDataStore(), lookup)
    store.backing.store("k", "backing value")
    twin = duplicate(store)
    assert twin.retrieve("k") == "backing value"
    assert twin.retrieval_method.__self__ is twin.backing


def test_shallow_copy_shares_the_values_not_the_mapping():
    original = InMemoryCacheDataStore()
    original.store("k", [1])
    twin = copy.copy(original)
    twin.store("new", 2)
    twin.retrieve("k").append(2)
    assert list(original.in_memory_cache) == ["k"]
    assert original.retrieve("k") == [1, 2]
    assert twin._lock is not original._lock


@pytest.mark.timeout(30)
def test_copy_taken_while_another_thread_writes_is_consistent():
    store = InMemoryCacheDataStore()
    stop = threading.Event()

    def write():
        n = 0
        while not stop.is_set():
            store.store(f"k{n % 500}", n)
            store.delete(f"k{(n + 250) % 500}")
            n += 1

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(200):
            copy.deepcopy(store)
            pickle.dumps(store)
    finally:
        stop.set()
        writer.join()
