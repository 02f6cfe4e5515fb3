"""The Chroma vector store against real Chroma: in memory, on disk, over HTTP, and over pysqlite3."""

import json
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pytest
from chromadb.errors import DuplicateIDError, InvalidArgumentError
from langchain_core.embeddings import DeterministicFakeEmbedding
from tovu_core.schema.chunk import Chunk
from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker

from tests.support.env import required_env
from tovu_datastore.vector_data_store.chroma_vector_data_store import (
    DEFAULT_NUM_CANDIDATES,
    ChromaClientType,
    ChromaVectorDataStore,
)

ROOT = Path(__file__).resolve().parents[2]
QUIET = {"anonymized_telemetry": False}

CHUNKS = [
    Chunk(id="cat", content="the cat sat on the mat", metadata={"kind": "animal", "legs": 4}),
    Chunk(id="dog", content="a dog barks at the postman", metadata={"kind": "animal", "legs": 4}),
    Chunk(id="bird", content="a small bird sings at dawn", metadata={"kind": "animal", "legs": 2}),
    Chunk(id="car", content="the red car drives fast", metadata={"kind": "machine"}),
    Chunk(id="bare", content="a line with no metadata at all"),
]


def new_store(**kwargs) -> ChromaVectorDataStore:
    """An in-memory store on a collection of its own (in-memory clients share one process-wide database)."""
    kwargs.setdefault("embedding", HashingEMInvoker())
    kwargs.setdefault("client_settings", dict(QUIET))
    return ChromaVectorDataStore(f"test-{uuid.uuid4().hex}", **kwargs)


@pytest.fixture
async def filled():
    store = new_store()
    ids = await store.add_chunks([Chunk(id=c.id, content=c.content, metadata=dict(c.metadata)) for c in CHUNKS])
    assert ids == [c.id for c in CHUNKS]
    return store


def collection_ids(store: ChromaVectorDataStore) -> set[str]:
    return set(store.store._collection.get()["ids"])


def run_python(code: str, *, cwd: Path = ROOT) -> subprocess.CompletedProcess:
    env = dict(os.environ, ANONYMIZED_TELEMETRY="False")
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True, text=True, timeout=120
    )


# Construction


PERSISTENT_NEEDS_DIRECTORY = "The `persist_directory` param is required for `PERSISTENT` client type."
HTTP_NEEDS_ADDRESS = "The `host` and `port` params are required for `HTTP` client type."
WRONG_EMBEDDING = "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got "


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"client_type": ChromaClientType.PERSISTENT}, ValueError, PERSISTENT_NEEDS_DIRECTORY),
        ({"client_type": "persistent", "persist_directory": ""}, ValueError, PERSISTENT_NEEDS_DIRECTORY),
        ({"client_type": ChromaClientType.HTTP, "host": "127.0.0.1", "port": 0}, ValueError, HTTP_NEEDS_ADDRESS),
        ({"client_type": ChromaClientType.HTTP, "host": "127.0.0.1"}, ValueError, HTTP_NEEDS_ADDRESS),
        ({"client_type": ChromaClientType.HTTP, "host": "", "port": 8000}, ValueError, HTTP_NEEDS_ADDRESS),
        ({"client_type": "MEMORY"}, ValueError, "Unknown client type: MEMORY"),
        ({"client_type": 3}, ValueError, "Unknown client type: 3"),
        ({"embedding": "model-name"}, TypeError, WRONG_EMBEDDING + "str"),
        # The embedding is checked before the client kind.
        ({"embedding": 1.5, "client_type": "MEMORY"}, TypeError, WRONG_EMBEDDING + "float"),
    ],
)
def test_construction_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        new_store(**kwargs)
    assert str(info.value) == message


def test_defaults_and_attributes():
    assert DEFAULT_NUM_CANDIDATES == 50
    assert [(m.name, m.value) for m in ChromaClientType] == [
        ("MEMORY", "memory"),
        ("PERSISTENT", "persistent"),
        ("HTTP", "http"),
    ]
    store = ChromaVectorDataStore("defaults-check", client_settings=QUIET)
    assert store.collection_name == "defaults-check"
    assert store.num_candidates == 50
    assert store.store.embeddings is None


def test_client_settings_go_to_the_client_and_other_keywords_to_the_langchain_store(tmp_path):
    # On disk: in-memory clients of one process must all share the same settings.
    store = new_store(
        client_type="persistent",
        persist_directory=str(tmp_path),
        client_settings={"anonymized_telemetry": False, "allow_reset": True},
        collection_metadata={"purpose": "settings-test"},
        num_candidates=7,
    )
    settings = store.store._client.get_settings()
    assert settings.allow_reset is True
    assert settings.anonymized_telemetry is False
    assert store.store._collection.metadata == {"purpose": "settings-test"}
    assert store.num_candidates == 7


def test_langchain_keyword_clash_is_refused():
    with pytest.raises(TypeError):
        new_store(client=object())


async def test_langchain_embeddings_given_directly():
    store = new_store(embedding=DeterministicFakeEmbedding(size=16))
    await store.add_chunks([Chunk(id="one", content="alpha"), Chunk(id="two", content="beta")])
    results = await store.query("alpha", top_k=1)
    # The fake embedding maps equal texts to equal vectors, so the exact text is the nearest.
    assert [chunk.id for chunk in results] == ["one"]


# Query


async def test_query_returns_nearest_first_with_distance_in_metadata(filled):
    results = await filled.query("the cat sat on a mat", top_k=3)
    assert [chunk.id for chunk in results][0] == "cat"
    assert len(results) == 3
    distances = [chunk.metadata["similarity_score"] for chunk in results]
    assert distances == sorted(distances)
    for chunk in results:
        assert chunk.score is None
    assert results[0].content == "the cat sat on the mat"
    assert results[0].metadata["kind"] == "animal"


@pytest.mark.parametrize(
    ("top_k", "num_candidates", "expected"),
    [
        (2, 50, 2),
        (0, 50, 0),
        (None, 50, 5),
        (-1, 50, 4),
        (10, 3, 3),  # never more than the candidates asked for
    ],
)
async def test_query_top_k_cuts_the_candidates(filled, top_k, num_candidates, expected):
    filled.num_candidates = num_candidates
    assert len(await filled.query("animal", top_k=top_k)) == expected


@pytest.mark.parametrize(
    ("retrieval_params", "expected"),
    [
        (None, {"cat", "dog", "bird", "car", "bare"}),
        ({}, {"cat", "dog", "bird", "car", "bare"}),
        ({"k": 1, "unknown": "ignored"}, {"cat", "dog", "bird", "car", "bare"}),
        ({"filter": {"legs": 4}}, {"cat", "dog"}),
        ({"filter": {"kind": "machine"}}, {"car"}),
        ({"where_document": {"$contains": "bird"}}, {"bird"}),
        ({"filter": {"kind": "animal"}, "where_document": {"$contains": "barks"}}, {"dog"}),
    ],
)
async def test_query_filters(filled, retrieval_params, expected):
    results = await filled.query("anything", top_k=10, retrieval_params=retrieval_params)
    assert {chunk.id for chunk in results} == expected


async def test_a_search_takes_the_metadata_chunk_id_and_a_fetch_the_stored_id():
    store = new_store()
    await store.add_chunks(
        [
            Chunk(id="a1", content="Paris is the capital of France.", metadata={"chunk_id": "c-7"}),
            Chunk(id="a2", content="Berlin is the capital of Germany.", metadata={"chunk_id": ""}),
        ]
    )
    assert sorted(chunk.id for chunk in await store.query("capital")) == ["a2", "c-7"]
    assert [chunk.id for chunk in await store.query_by_id(["a1", "a2"])] == ["a1", "a2"]


# Fetch by id


async def test_query_by_id(filled):
    [cat] = await filled.query_by_id("cat")
    assert cat == Chunk(id="cat", content="the cat sat on the mat", metadata={"kind": "animal", "legs": 4})
    [bare] = await filled.query_by_id("bare")
    assert bare.metadata == {} and bare.score is None
    found = await filled.query_by_id(["car", "missing", "dog"])
    assert sorted(chunk.id for chunk in found) == ["car", "dog"]
    assert await filled.query_by_id(["missing"]) == []


# Add


async def test_add_single_chunk_and_chunk_without_id():
    store = new_store()
    assert await store.add_chunks(Chunk(id="solo", content="single chunk")) == ["solo"]
    [generated] = await store.add_chunks(Chunk(content="no id given"))
    assert str(uuid.UUID(generated)) == generated
    assert collection_ids(store) == {"solo", generated}


async def test_add_passes_extra_keywords_to_the_langchain_store():
    store = new_store()
    assert await store.add_chunks([Chunk(id="ignored", content="text")], ids=["chosen"]) == ["chosen"]
    assert collection_ids(store) == {"chosen"}


async def test_add_with_existing_id_updates_the_entry(filled):
    await filled.add_chunks(Chunk(id="cat", content="a cat sleeps", metadata={"kind": "pet"}))
    [cat] = await filled.query_by_id("cat")
    assert cat.content == "a cat sleeps"
    assert cat.metadata["kind"] == "pet"
    assert len(collection_ids(filled)) == len(CHUNKS)
    assert (await filled.query("a cat sleeps", top_k=1))[0].id == "cat"


@pytest.mark.parametrize("kind", ["memory", "http"])
async def test_metadata_chroma_changes_without_an_error(kind):
    """What Chroma does to metadata it cannot keep as given: the store hands the values on unchanged."""
    name = f"metadata-{uuid.uuid4().hex}"
    store = new_store() if kind == "memory" else server_store(name)
    await store.add_chunks(Chunk(id="m", content="text", metadata={"x": 1, "keep": "k"}))
    await store.add_chunks(
        Chunk(id="m", content="text", metadata={"x": float("nan"), "inf": float("inf"), "ninf": float("-inf")})
    )
    await store.add_chunks(Chunk(id="big", content="text", metadata={"top": 2**63 - 1, "above": 2**63}))

    [changed] = await store.query_by_id("m")
    assert changed.metadata == {"keep": "k"}  # NaN removed the stored x; the infinities are dropped
    [big] = await store.query_by_id("big")
    assert big.metadata == {"top": 2**63 - 1, "above": float(2**63)} and isinstance(big.metadata["above"], float)

    beyond = Chunk(id="beyond", content="text", metadata={"n": 2**64})
    if kind == "memory":
        await store.add_chunks(beyond)
        assert (await store.query_by_id("beyond"))[0].metadata == {"n": float(2**64)}
    else:
        with pytest.raises(TypeError, match="Integer exceeds 64-bit range"):
            await store.add_chunks(beyond)
        assert await store.query_by_id("beyond") == []
        store.store._client.delete_collection(name)


def many_chunks(count: int) -> list[Chunk]:
    return [Chunk(id=f"c{n:05d}", content=f"chunk number {n}", metadata={"n": n}) for n in range(count)]


def server_store(name: str, embedding=None) -> ChromaVectorDataStore:
    """A store on the Chroma server run for the tests."""
    return ChromaVectorDataStore(
        name,
        embedding=embedding or HashingEMInvoker(),
        client_type=ChromaClientType.HTTP,
        host=required_env("TOVU_TEST_CHROMA_HOST"),
        port=int(required_env("TOVU_TEST_CHROMA_PORT")),
        client_settings=QUIET,
    )


@pytest.fixture(params=["memory", "http"])
def batch_store(request):
    """A store on a collection of its own, in memory or on the Chroma server; the collection is dropped after."""
    name = f"batches-{uuid.uuid4().hex}"
    if request.param == "memory":
        store = ChromaVectorDataStore(name, embedding=HashingEMInvoker(), client_settings=QUIET)
    else:
        store = server_store(name)
    yield store
    store.store._client.delete_collection(name)


def small_batches(store: ChromaVectorDataStore, monkeypatch, size: int = 2) -> None:
    """Makes the store's Chroma client report a maximum batch of `size`, so that a short list spans batches."""
    monkeypatch.setattr(store.store._client, "get_max_batch_size", lambda: size)


def count_upserts(store: ChromaVectorDataStore, monkeypatch) -> list[int]:
    """The number of entries of each upsert call on the store's collection, filled in as the calls are made."""
    calls: list[int] = []
    upsert = store.store._collection.upsert
    monkeypatch.setattr(store.store._collection, "upsert", lambda **kw: calls.append(len(kw["ids"])) or upsert(**kw))
    return calls


async def test_add_an_empty_list_adds_nothing(batch_store):
    await batch_store.add_chunks(Chunk(id="kept", content="already there"))

    assert await batch_store.add_chunks([]) == []
    assert collection_ids(batch_store) == {"kept"}


async def test_add_more_chunks_than_one_batch_takes(batch_store):
    chunks = many_chunks(6000)
    assert len(chunks) > batch_store.store._client.get_max_batch_size()

    ids = await batch_store.add_chunks(chunks)

    assert ids == [chunk.id for chunk in chunks]
    assert batch_store.store._collection.count() == 6000
    [last] = await batch_store.query_by_id("c05999")
    assert (last.content, last.metadata) == ("chunk number 5999", {"n": 5999})


async def test_ids_given_for_a_long_list_are_cut_with_the_batches():
    store = new_store()
    chunks = many_chunks(store.store._client.get_max_batch_size() + 2)
    chosen = [f"chosen-{n}" for n in range(len(chunks))]

    with pytest.raises(ValueError, match="`ids` must hold one id per chunk"):
        await store.add_chunks(chunks, ids=chosen[:-1])
    assert store.store._collection.count() == 0

    assert await store.add_chunks(chunks, ids=chosen) == chosen
    [last] = await store.query_by_id(chosen[-1])
    assert last.content == chunks[-1].content


@pytest.mark.parametrize(
    ("count", "given", "batch"), [(2, 3, None), (4, 3, None), (1, 0, None), (1, 2, None), (0, 1, None), (5, 4, 2)]
)
async def test_ids_of_the_wrong_length_are_refused_before_anything_is_written(
    batch_store, monkeypatch, count, given, batch
):
    if batch is not None:
        small_batches(batch_store, monkeypatch, batch)
    await batch_store.add_chunks(Chunk(id="kept", content="already there"))

    with pytest.raises(ValueError, match=f"^`ids` must hold one id per chunk: got {given} ids for {count} chunks$"):
        await batch_store.add_chunks(many_chunks(count), ids=[f"chosen-{n}" for n in range(given)])
    assert collection_ids(batch_store) == {"kept"}


async def test_ids_may_come_in_any_sequence_or_iterable(monkeypatch):
    store = new_store()
    small_batches(store, monkeypatch)
    chunks = many_chunks(3)
    assert await store.add_chunks(chunks, ids=("t0", "t1", "t2")) == ["t0", "t1", "t2"]
    assert await store.add_chunks(chunks, ids=(f"g{n}" for n in range(3))) == ["g0", "g1", "g2"]
    assert collection_ids(store) == {"t0", "t1", "t2", "g0", "g1", "g2"}


def one_call_error(store: ChromaVectorDataStore, ids: list[str]) -> Exception:
    """What Chroma raises when these ids are written in one call on the collection."""
    texts = [f"text {n}" for n in range(len(ids))]
    embeddings = store.store.embeddings.embed_documents(texts)
    with pytest.raises(Exception) as info:
        store.store._collection.upsert(ids=ids, documents=texts, embeddings=embeddings)
    return info.value


@pytest.mark.parametrize(
    ("chunks", "kwargs", "repeated"),
    [
        ([Chunk(id="a", content="one", metadata={"n": 1}), Chunk(id="a", content="two", metadata={"n": 2})], {}, "a"),
        # chunks with metadata and without are written in two calls
        ([Chunk(id="s", content="with metadata", metadata={"n": 1}), Chunk(id="s", content="without")], {}, "s"),
        # across batches of two, and in a later batch after a first one that would be written
        ([Chunk(id="x", content="1"), Chunk(id="y", content="2"), Chunk(id="x", content="3")], {}, "x"),
        ([Chunk(id=f"u{n}", content=str(n)) for n in range(2)] + [Chunk(id="z", content="z")] * 2, {}, "z"),
        # an id given as a number becomes its text
        ([Chunk(id=5, content="number"), Chunk(id="5", content="text")], {}, "5"),
        (many_chunks(3), {"ids": ["p", "q", "p"]}, "p"),
        (many_chunks(3), {"ids": [None, "p", "p"]}, "p"),
        # Chroma finds a repeated id before an empty one
        (many_chunks(2), {"ids": ["", ""]}, ""),
        (many_chunks(3), {"ids": ["", "p", "p"]}, "p"),
    ],
)
async def test_repeated_ids_are_refused_as_chroma_refuses_them_in_one_call(
    batch_store, monkeypatch, chunks, kwargs, repeated
):
    small_batches(batch_store, monkeypatch)
    await batch_store.add_chunks(Chunk(id="kept", content="already there"))
    expected = one_call_error(batch_store, [repeated, repeated])

    with pytest.raises(type(expected)) as info:
        await batch_store.add_chunks(chunks, **kwargs)
    assert type(info.value) is DuplicateIDError
    assert str(info.value) == str(expected) == f"Expected IDs to be unique, found duplicates of: {repeated} in upsert."
    assert collection_ids(batch_store) == {"kept"}


@pytest.mark.parametrize(
    "ids",
    [
        ["k0", "k1", ""],  # in a later batch, after one that would be written
        ["", "k1", "k2"],
        [""],
        [None, ""],
    ],
)
async def test_an_empty_id_is_refused_as_chroma_refuses_it_before_anything_is_written(batch_store, monkeypatch, ids):
    small_batches(batch_store, monkeypatch)
    await batch_store.add_chunks(Chunk(id="kept", content="already there"))
    expected = one_call_error(batch_store, [""])

    with pytest.raises(type(expected)) as info:
        await batch_store.add_chunks(many_chunks(len(ids)), ids=ids)
    assert type(info.value) is InvalidArgumentError
    assert str(info.value) == str(expected) == "Empty ID, ID must have at least one character"
    assert collection_ids(batch_store) == {"kept"}


# A file name that is not UTF-8, decoded as the file system calls do: its odd byte becomes a lone surrogate.
UNDECODED = b"report-\xff.txt".decode("utf-8", "surrogateescape")


@pytest.mark.parametrize(
    ("chunks", "kwargs"),
    [
        (many_chunks(2) + [Chunk(id=UNDECODED, content="from a file")], {}),
        (many_chunks(3), {"ids": ["k0", "k1", "\ud800"]}),
    ],
    ids=["chunk-id", "given-id"],
)
async def test_an_id_without_a_utf8_form_is_refused_before_anything_is_written(
    batch_store, monkeypatch, chunks, kwargs
):
    small_batches(batch_store, monkeypatch)
    await batch_store.add_chunks(Chunk(id="kept", content="already there"))

    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        await batch_store.add_chunks(chunks, **kwargs)
    assert collection_ids(batch_store) == {"kept"}


@pytest.mark.parametrize("count", [1, 5], ids=["one-batch", "three-batches"])
async def test_ids_none_writes_the_chunks_own_ids(batch_store, monkeypatch, count):
    # As a wrapper that forwards its own default would call it.
    small_batches(batch_store, monkeypatch)
    chunks = many_chunks(count)

    assert await batch_store.add_chunks(chunks, ids=None) == [chunk.id for chunk in chunks]
    assert collection_ids(batch_store) == {chunk.id for chunk in chunks}
    [last] = await batch_store.query_by_id(chunks[-1].id)
    assert last.content == chunks[-1].content

    # a second add replaces the entries instead of adding them again
    assert await batch_store.add_chunks(chunks, ids=None) == [chunk.id for chunk in chunks]
    assert batch_store.store._collection.count() == count


@pytest.mark.parametrize(
    ("ids", "count"), [("ab", 2), ("a", 1), ("", 0), (np.str_("ab"), 2)], ids=["two", "one", "empty", "numpy"]
)
async def test_ids_given_as_one_text_are_refused(monkeypatch, ids, count):
    store = new_store()
    small_batches(store, monkeypatch)

    with pytest.raises(TypeError, match=f"^`ids` must be a list of ids, got {type(ids).__name__}$"):
        await store.add_chunks(many_chunks(count), ids=ids)
    assert collection_ids(store) == set()


@pytest.mark.parametrize(
    ("chunks", "kwargs", "stored"),
    [
        # `ids` takes the place of the chunks' own ids, repeated or not
        ([Chunk(id="a", content="1"), Chunk(id="a", content="2"), Chunk(id="a", content="3")], {"ids": ["p", "q", "r"]},
         ["p", "q", "r"]),
        # a chunk without an id, and an `ids` entry of None, get a new id each
        ([Chunk(content="1"), Chunk(id="", content="2"), Chunk(content="3")], {}, None),
        (many_chunks(3), {"ids": [None, None, "p"]}, None),
    ],
)
async def test_ids_that_only_look_repeated_are_taken(monkeypatch, chunks, kwargs, stored):
    store = new_store()
    small_batches(store, monkeypatch)
    ids = await store.add_chunks(chunks, **kwargs)
    assert len(set(ids)) == len(chunks) and collection_ids(store) == set(ids)
    if stored is not None:
        assert ids == stored


@pytest.mark.parametrize("reported", [-1, 0, None, True, "5461"])
async def test_a_client_reporting_no_batch_size_takes_the_whole_list_in_one_call(monkeypatch, reported):
    store = new_store()
    monkeypatch.setattr(store.store._client, "get_max_batch_size", lambda: reported)
    upserts = count_upserts(store, monkeypatch)
    chunks = many_chunks(5)

    assert await store.add_chunks(chunks) == [chunk.id for chunk in chunks]
    assert upserts == [5]
    assert collection_ids(store) == {chunk.id for chunk in chunks}


@pytest.mark.parametrize("batch_store", ["http"], indirect=True)
async def test_an_http_client_told_no_batch_size_gets_the_whole_list_and_refuses_it(batch_store, monkeypatch):
    # A server that leaves the size out of its pre-flight answer: the HTTP client then reports -1 and refuses
    # every write itself, which the caller now sees instead of an empty result.
    server = batch_store.store._client._server
    checks = {key: value for key, value in server.get_pre_flight_checks().items() if key != "max_batch_size"}
    monkeypatch.setattr(server, "pre_flight_checks", checks)
    assert batch_store.store._client.get_max_batch_size() == -1

    with pytest.raises(ValueError, match=r"^Batch size 3 exceeds maximum batch size -1"):
        await batch_store.add_chunks(many_chunks(3))
    assert collection_ids(batch_store) == set()


async def test_a_chroma_server_refuses_a_batch_above_its_size_limit():
    # Batches are cut by count. A batch holding more than 40 MiB is refused by the server; what was written
    # before it stays, and so do the chunks with metadata of the failing batch, which are written first.
    name = f"payload-{uuid.uuid4().hex}"
    store = server_store(name, embedding=DeterministicFakeEmbedding(size=8))
    try:
        first = many_chunks(store.store._client.get_max_batch_size())
        failing = [
            Chunk(id="small", content="with metadata", metadata={"n": -1}),
            Chunk(id="large", content="x" * (41 << 20)),
        ]

        with pytest.raises(Exception, match="^Payload too large"):
            await store.add_chunks(first + failing)
        assert collection_ids(store) == {chunk.id for chunk in first} | {"small"}
    finally:
        store.store._client.delete_collection(name)


# Delete


@pytest.mark.parametrize(
    ("kwargs", "left"),
    [
        ({"ids": ["cat", "missing"]}, {"dog", "bird", "car", "bare"}),
        ({"where": {"legs": 4}}, {"bird", "car", "bare"}),
        ({"where_document": {"$contains": "the"}}, {"bird", "bare"}),
        ({"ids": ["cat", "car"], "where": {"kind": "animal"}}, {"dog", "bird", "car", "bare"}),
    ],
)
async def test_delete(filled, kwargs, left):
    assert await filled.delete_chunks(**kwargs) is None
    assert collection_ids(filled) == left


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"ids": None, "where": None, "where_document": None}, {"ids": []}, {"where": {}}, {"where_document": {}}],
)
async def test_delete_without_a_selection_is_refused_by_chroma_and_wipes_nothing(filled, kwargs):
    with pytest.raises(ValueError):
        await filled.delete_chunks(**kwargs)
    assert collection_ids(filled) == {c.id for c in CHUNKS}


# Back ends other than memory


async def test_persistent_store_is_read_back_by_another_process(tmp_path):
    directory = tmp_path / "chroma-data"
    store = ChromaVectorDataStore(
        "persisted",
        embedding=HashingEMInvoker(),
        client_type=ChromaClientType.PERSISTENT,
        persist_directory=str(directory),
        client_settings=QUIET,
    )
    await store.add_chunks([Chunk(id=c.id, content=c.content, metadata=dict(c.metadata)) for c in CHUNKS])
    await store.delete_chunks(ids=["car"])

    reader = run_python(
        f"""
        import asyncio, json
        from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker
        from tovu_datastore.vector_data_store.chroma_vector_data_store import ChromaVectorDataStore

        async def main():
            store = ChromaVectorDataStore(
                "persisted", embedding=HashingEMInvoker(), client_type="persistent",
                persist_directory={str(directory)!r}, client_settings={{"anonymized_telemetry": False}},
            )
            [cat] = await store.query_by_id("cat")
            nearest = await store.query("a dog barks at the postman", top_k=1)
            missing = await store.query_by_id("car")
            print(json.dumps({{"cat": [cat.content, cat.metadata], "nearest": nearest[0].id,
                               "missing": len(missing), "count": store.store._collection.count()}}))

        asyncio.run(main())
        """
    )
    assert reader.returncode == 0, reader.stderr
    assert json.loads(reader.stdout.strip().splitlines()[-1]) == {
        "cat": ["the cat sat on the mat", {"kind": "animal", "legs": 4}],
        "nearest": "dog",
        "missing": 0,
        "count": len(CHUNKS) - 1,
    }


async def test_http_store_against_a_chroma_server():
    host = required_env("TOVU_TEST_CHROMA_HOST")
    port = int(required_env("TOVU_TEST_CHROMA_PORT"))
    name = f"http-{uuid.uuid4().hex}"
    store = ChromaVectorDataStore(
        name,
        embedding=HashingEMInvoker(),
        client_type=ChromaClientType.HTTP,
        host=host,
        port=port,
        client_settings=QUIET,
    )
    assert await store.add_chunks([Chunk(id=c.id, content=c.content, metadata=dict(c.metadata)) for c in CHUNKS]) == [
        c.id for c in CHUNKS
    ]
    results = await store.query("the red car drives fast", top_k=2, retrieval_params={"filter": {"kind": "machine"}})
    assert [chunk.id for chunk in results] == ["car"]
    assert "similarity_score" in results[0].metadata

    # A second client of the same server sees the same collection.
    other = ChromaVectorDataStore(
        name, embedding=HashingEMInvoker(), client_type="http", host=host, port=port, client_settings=QUIET
    )
    [bird] = await other.query_by_id("bird")
    assert bird.content == "a small bird sings at dawn"

    with pytest.raises(ValueError):
        await store.delete_chunks()
    await store.delete_chunks(where={"legs": 4})
    assert collection_ids(other) == {"bird", "car", "bare"}
    store.store._client.delete_collection(name)


# Loading the Chroma libraries

OLD_SQLITE = """
    import sys, types
    # The interpreter's SQLite is too old for Chroma, which then refuses to load with a RuntimeError.
    old = types.ModuleType("sqlite3")
    old.sqlite_version = "3.7.17"
    old.sqlite_version_info = (3, 7, 17)
    sys.modules["sqlite3"] = old
"""


def test_runtime_error_on_load_falls_back_to_pysqlite3():
    result = run_python(
        OLD_SQLITE
        + """
    import asyncio, json
    from tovu_core.schema.chunk import Chunk
    from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker
    from tovu_datastore.vector_data_store import chroma_vector_data_store as module

    async def main():
        store = module.ChromaVectorDataStore(
            "fallback", embedding=HashingEMInvoker(), client_settings={"anonymized_telemetry": False}
        )
        await store.add_chunks([Chunk(id="a", content="alpha"), Chunk(id="b", content="beta")])
        return [chunk.id for chunk in await store.query("alpha", top_k=1)]

    import sqlite3
    print(json.dumps({
        "sqlite3": sqlite3.__name__,
        "pysqlite3_entry": "pysqlite3" in sys.modules,
        "found": asyncio.run(main()),
        "bound": [hasattr(module, name) for name in ("chromadb", "Where", "WhereDocument", "Chroma")],
    }))
    """
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.strip().splitlines()[-1]) == {
        "sqlite3": "pysqlite3",
        "pysqlite3_entry": False,
        "found": ["a"],
        "bound": [True, True, True, True],
    }


def test_other_load_errors_propagate_without_the_fallback():
    result = run_python(
        """
    import sys, sqlite3
    sys.modules["langchain_chroma"] = None  # the LangChain Chroma package cannot be imported
    try:
        import tovu_datastore.vector_data_store.chroma_vector_data_store
    except ImportError:
        print("ImportError", sys.modules["sqlite3"] is sqlite3, "pysqlite3" in sys.modules)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ImportError", "True", "False"]
