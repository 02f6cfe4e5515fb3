"""Redis cache store against a real redis-server: commands, expiry answers, listing, clear, failures."""

import socket
import time
from urllib.parse import urlparse

import pytest
import redis

from tests.support.env import required_env
from tests.support.ports import free_port
from tests.support.redis_service import RedisServer
from tovu_datastore.cache_data_store.cache_data_store import CacheMatchingStrategy
from tovu_datastore.cache_data_store.redis_cache_data_store import RedisCacheDataStore

# Test databases, away from db 0 that a benchmark may use.
DB = 3


@pytest.fixture
def address():
    url = urlparse(required_env("TOVU_TEST_REDIS_URL"))
    return url.hostname, url.port


@pytest.fixture
def raw(address):
    client = redis.StrictRedis(host=address[0], port=address[1], db=DB, decode_responses=True)
    client.flushdb()
    yield client
    client.flushdb()
    client.close()


@pytest.fixture
def store(address, raw):
    return RedisCacheDataStore(address[0], address[1], "", db=DB)


def command_calls(raw, command):
    stats = raw.info("commandstats")
    return stats.get(f"cmdstat_{command}", {}).get("calls", 0)


@pytest.mark.parametrize("ttl, expected_ttl", [(None, -1), (0, -1), (100, 100), ("2m", 120)])
def test_store_uses_set_or_setex(store, raw, ttl, expected_ttl):
    raw.config_resetstat()
    store.store("k", "v", ttl=ttl)
    assert raw.get("k") == "v"
    assert raw.ttl("k") in (expected_ttl, expected_ttl - 1)
    assert (command_calls(raw, "setex"), command_calls(raw, "set")) == ((1, 0) if expected_ttl > 0 else (0, 1))


def test_plain_set_removes_an_earlier_expiry(store, raw):
    store.store("k", "old", ttl=100)
    store.store("k", "new")
    assert (raw.get("k"), raw.ttl("k")) == ("new", -1)


def test_lookup_returns_text_for_live_keys(store, raw):
    store.store("n", 42)
    raw.set("foreign", "written by someone else")
    assert store.retrieve("n") == "42"
    assert store.retrieve("foreign") == "written by someone else"


@pytest.mark.parametrize("ttl_answer", [0, -2])
def test_lookup_with_ttl_answer_0_or_minus_2_deletes_without_get(store, raw, ttl_answer):
    if ttl_answer == 0:
        raw.set("k", "v", px=450)  # under half a second left: the server answers TTL with 0
        assert raw.ttl("k") == 0
    raw.config_resetstat()
    assert store.retrieve("k") is None
    assert command_calls(raw, "get") == 0
    assert command_calls(raw, "del") == 1
    assert raw.exists("k") == 0


def test_listing_returns_live_keys_and_deletes_expired_ones(store, raw):
    store.store("plain", "1")
    store.store("timed", "2", ttl=100)
    raw.set("foreign", "3")
    raw.set("nearly-gone", "4", px=450)
    assert sorted(store.retrieve_all_keys()) == ["foreign", "plain", "timed"]
    assert raw.exists("nearly-gone") == 0


def test_fuzzy_lookup_through_the_key_listing(address, raw):
    store = RedisCacheDataStore(address[0], address[1], "", db=DB, matching_strategy=CacheMatchingStrategy.FUZZY)
    store.store("what is the capital of france", "Paris")
    assert store.retrieve("what is the capital of frence") == "Paris"
    assert store.retrieve("unrelated question") is None


def test_delete_one_key_or_a_list_in_one_command(store, raw):
    for key in "abcd":
        raw.set(key, key)
    store.delete("a")
    raw.config_resetstat()
    store.delete(["b", "c", "missing"])
    assert command_calls(raw, "del") == 1
    store.delete([])
    assert sorted(raw.keys()) == ["d"]


def test_clear_flushes_the_whole_database_only(address, store, raw):
    other_db = redis.StrictRedis(host=address[0], port=address[1], db=DB + 1, decode_responses=True)
    try:
        other_db.set("elsewhere", "stays")
        raw.set("foreign", "x")
        store.store("own", "y")
        store.clear()
        assert raw.keys() == []
        assert other_db.get("elsewhere") == "stays"
    finally:
        other_db.delete("elsewhere")
        other_db.close()


def test_value_the_client_refuses_is_swallowed_and_leaves_the_key(store, raw):
    store.store("k", "before")
    assert store.store("k", {"a": 1}) is None
    assert store.store("fresh", [1, 2], ttl=10) is None
    assert raw.get("k") == "before"
    assert raw.exists("fresh") == 0


def test_cache_decorator_over_redis(store):
    calls = []

    @store.cache(ttl=60)
    def shout(text):
        calls.append(text)
        return text.upper()

    assert shout("hi") == "HI"
    assert shout("hi") == "HI"
    assert calls == ["hi"]


def every_operation(store):
    return [
        ("store", lambda: store.store("k", "v"), None),
        ("store with ttl", lambda: store.store("k", "v", ttl=5), None),
        ("retrieve", lambda: store.retrieve("k"), None),
        ("retrieve_all_keys", store.retrieve_all_keys, []),
        ("delete", lambda: store.delete("k"), None),
        ("delete list", lambda: store.delete(["a", "b"]), None),
        ("clear", store.clear, None),
    ]


def assert_neutral_and_quick(store, limit):
    for name, call, neutral in every_operation(store):
        began = time.monotonic()
        assert call() == neutral, name
        assert time.monotonic() - began < limit, name


def test_unreachable_server_gives_neutral_results_quickly(caplog):
    store = RedisCacheDataStore("127.0.0.1", free_port(), "")
    assert_neutral_and_quick(store, limit=0.5)
    assert caplog.records == []


def test_silent_server_costs_one_time_out_per_call():
    # Accepts connections but never answers.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        store = RedisCacheDataStore("127.0.0.1", listener.getsockname()[1], "")
        began = time.monotonic()
        assert store.retrieve("k") is None
        assert time.monotonic() - began < 3.5


@pytest.fixture
def full_backlog():
    """Port of a listener that never accepts and whose accept queue is full, so that a new connection gets no answer.

    With a backlog of 0 the queue holds one connection; once it is taken, the kernel drops further SYNs, and a
    connect waits until its own time-out.
    """
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        address = listener.getsockname()
        fillers = []
        try:
            for _ in range(16):
                probe = socket.socket()
                probe.settimeout(0.3)
                try:
                    probe.connect(address)
                except TimeoutError:
                    probe.close()
                    break
                fillers.append(probe)
            else:
                pytest.fail("the listener's accept queue never filled")
            yield address[1]
        finally:
            for filler in fillers:
                filler.close()


@pytest.mark.timeout(30)
def test_unanswered_connection_costs_one_connect_time_out_per_call(full_backlog):
    store = RedisCacheDataStore("127.0.0.1", full_backlog, "")
    reads_and_a_write = [op for op in every_operation(store) if op[0] in ("retrieve", "retrieve_all_keys", "store")]
    for name, call, neutral in reads_and_a_write:
        began = time.monotonic()
        assert call() == neutral, name
        elapsed = time.monotonic() - began
        # The connect time-out is 1 s; the socket time-out (2 s), or a retry, would take longer.
        assert 0.9 <= elapsed < 1.8, (name, elapsed)


def test_server_dying_mid_run_then_coming_back(tmp_path):
    server = RedisServer()
    env = server.start(tmp_path / "redis")
    try:
        port = urlparse(env["TOVU_TEST_REDIS_URL"]).port
        store = RedisCacheDataStore("127.0.0.1", port, "")
        store.store("k", "v")
        assert store.retrieve("k") == "v"
        server.kill()
        assert_neutral_and_quick(store, limit=0.5)

        # A new server on the same port: the store's pooled connection is stale, and the next call still works.
        server.start(tmp_path / "redis-again", port=port)
        store.store("k", "again")
        assert redis.StrictRedis(port=port, decode_responses=True).get("k") == "again"
        assert store.retrieve("k") == "again"
    finally:
        server.stop()

