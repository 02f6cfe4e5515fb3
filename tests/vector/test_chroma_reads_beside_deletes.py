"""Chroma searches and fetches by id while other callers delete entries, on each kind of client."""

import asyncio
import threading
import uuid

import pytest
from chromadb.errors import InternalError
from langchain_core.documents import Document
from pydantic import ValidationError
from tovu_core.schema.chunk import Chunk
from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker

from tests.vector.test_chroma_vector_store import CHUNKS, QUIET, server_store
from tovu_datastore.vector_data_store.chroma_vector_data_store import ChromaClientType, ChromaVectorDataStore

TEXTS = {chunk.id: chunk.content for chunk in CHUNKS}


@pytest.fixture(params=["memory", "persistent", "http"])
def client_store(request, tmp_path):
    """An empty store on a collection of its own, of each kind of client; the collection is dropped after."""
    name = f"reads-{uuid.uuid4().hex}"
    if request.param == "memory":
        store = ChromaVectorDataStore(name, embedding=HashingEMInvoker(), client_settings=QUIET)
    elif request.param == "persistent":
        store = ChromaVectorDataStore(
            name,
            embedding=HashingEMInvoker(),
            client_type=ChromaClientType.PERSISTENT,
            persist_directory=str(tmp_path / "chroma-data"),
            client_settings=QUIET,
        )
    else:
        store = server_store(name)
    yield store
    store.store._client.delete_collection(name)


@pytest.fixture
async def filled_store(client_store):
    await client_store.add_chunks([Chunk(id=c.id, content=c.content, metadata=dict(c.metadata)) for c in CHUNKS])
    return client_store


def missing_id_error(query, request: dict) -> InternalError:
    """The error Chroma itself raises (over HTTP: its server) for a query that meets an id it cannot find."""
    with pytest.raises(InternalError) as caught:
        query(**{**request, "ids": ["no-such-entry"], "n_results": 1})
    assert "Error finding id" in str(caught.value)
    return caught.value


class Reads:
    """Wraps a read method of the store's collection; `plan` decides, per call, what happens around it."""

    def __init__(self, store: ChromaVectorDataStore, method: str, monkeypatch, plan) -> None:
        self.collection = store.store._collection
        self.query = self.collection.query  # the collection's own, to ask Chroma for its errors
        self.read = getattr(self.collection, method)
        self.plan = plan
        self.calls = 0
        monkeypatch.setattr(self.collection, method, self)

    def __call__(self, **kwargs):
        self.calls += 1
        return self.plan(self, kwargs)


# An entry deleted during a search


async def test_a_search_that_meets_an_entry_deleted_between_its_steps_is_made_again(filled_store, monkeypatch):
    def delete_after_the_nearest_are_found(reads: Reads, request: dict):
        results = reads.read(**request)
        if reads.calls == 1:
            # Chroma found "dog" among the nearest, then a delete removed it before its document was read: Chroma
            # hands the entry back with its id and distance but without document and metadata, and LangChain
            # refuses to build a document of it.
            reads.collection.delete(ids=["dog"])
            position = results["ids"][0].index("dog")
            results["documents"][0][position] = None
            results["metadatas"][0][position] = None
        return results

    reads = Reads(filled_store, "query", monkeypatch, delete_after_the_nearest_are_found)
    nearest = await filled_store.query(TEXTS["dog"], top_k=2)
    everything = await filled_store.query(TEXTS["dog"], top_k=len(CHUNKS))

    assert reads.calls == 3
    assert len(nearest) == 2 and "dog" not in {chunk.id for chunk in nearest}
    assert sorted(chunk.id for chunk in everything) == sorted(set(TEXTS) - {"dog"})
    assert all(chunk.content == TEXTS[chunk.id] for chunk in nearest + everything)
    assert all("similarity_score" in chunk.metadata for chunk in nearest + everything)


@pytest.mark.parametrize("operation", ["query", "query_by_id"])
async def test_a_read_that_chroma_fails_on_a_deleted_entry_is_made_again(filled_store, monkeypatch, operation):
    def delete_and_fail_once(reads: Reads, request: dict):
        if reads.calls == 1:
            # "dog" is deleted while the read runs, which Chroma reports as an id it cannot find
            reads.collection.delete(ids=["dog"])
            raise missing_id_error(reads.query, search_request)
        return reads.read(**request)

    search_request = {"query_embeddings": [HashingEMInvoker().embed(TEXTS["dog"])]}
    if operation == "query":
        reads = Reads(filled_store, "query", monkeypatch, delete_and_fail_once)
        chunks = await filled_store.query(TEXTS["dog"], top_k=len(CHUNKS))
    else:
        reads = Reads(filled_store, "get", monkeypatch, delete_and_fail_once)
        chunks = await filled_store.query_by_id(["cat", "dog", "car"])

    assert reads.calls == 2
    expected = set(TEXTS) - {"dog"} if operation == "query" else {"cat", "car"}
    assert {chunk.id for chunk in chunks} == expected
    assert all(chunk.content == TEXTS[chunk.id] for chunk in chunks)


@pytest.mark.parametrize("operation", ["query", "query_by_id"])
@pytest.mark.parametrize(
    ("message", "calls"),
    [
        (None, 3),  # Chroma's own missing-id error every time: three reads, then its error
        ("Error executing plan: Internal error: out of memory", 1),  # another internal error: at once
    ],
)
async def test_read_errors_reach_the_caller_unchanged_after_a_bounded_number_of_reads(
    filled_store, monkeypatch, operation, message, calls
):
    search_request = {"query_embeddings": [HashingEMInvoker().embed("anything")]}
    error = missing_id_error(filled_store.store._collection.query, search_request)
    if message is not None:
        error = InternalError(message)

    def fail(reads: Reads, request: dict):
        raise error

    reads = Reads(filled_store, "query" if operation == "query" else "get", monkeypatch, fail)
    with pytest.raises(InternalError) as caught:
        if operation == "query":
            await filled_store.query("anything")
        else:
            await filled_store.query_by_id("cat")
    assert caught.value is error
    assert reads.calls == calls


async def test_an_entry_stored_without_a_document_fails_searches_as_langchains_own_search_does(
    filled_store, monkeypatch
):
    # Another writer of the collection may store an entry with an embedding only.
    vector = HashingEMInvoker().embed(TEXTS["cat"])
    filled_store.store._collection.add(ids=["vector-only"], embeddings=[vector])
    with pytest.raises(ValidationError) as langchains:
        filled_store.store.similarity_search_with_score(TEXTS["cat"], k=len(CHUNKS) + 1)

    reads = Reads(filled_store, "query", monkeypatch, lambda reads, request: reads.read(**request))
    with pytest.raises(ValidationError) as caught:
        await filled_store.query(TEXTS["cat"], top_k=len(CHUNKS) + 1)
    assert caught.value.errors() == langchains.value.errors()
    assert reads.calls == 3  # it looks like an entry deleted meanwhile until the reads run out


# The search call, as a LangChain store of the host's own sees it


class RecordingSearch:
    """Stands in for the LangChain store: records each search call and answers it with the next outcome."""

    def __init__(self, outcomes: list) -> None:
        self.outcomes = list(outcomes)
        self.calls: list[tuple[tuple, list]] = []

    async def asimilarity_search_with_score(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


def refused(**fields) -> ValidationError:
    """LangChain's refusal of a document built of the given fields."""
    with pytest.raises(ValidationError) as caught:
        Document(**fields)
    return caught.value


def pairs() -> list[tuple[Document, float]]:
    return [(Document(page_content="a cat", metadata={"kind": "animal"}, id="cat"), 0.25)]


def text_refused() -> ValidationError:  # the text of an entry deleted meanwhile, handed back as None
    return refused(page_content=None, metadata={}, id="dog")


def id_not_found() -> InternalError:
    return InternalError("Error executing plan: Internal error: Error finding id")


def other_internal_error() -> InternalError:
    return InternalError("Error executing plan: Internal error: out of memory")


def metadata_refused() -> ValidationError:
    return refused(page_content="a cat", metadata="not a mapping")


def connection_lost() -> ConnectionError:
    return ConnectionError("server went away")


@pytest.mark.parametrize(
    ("plan", "calls"),
    [
        pytest.param([pairs], 1, id="answered"),
        pytest.param([text_refused, pairs], 2, id="text-refused-then-answered"),
        pytest.param([id_not_found, text_refused, pairs], 3, id="two-races-then-answered"),
        pytest.param([text_refused, id_not_found, text_refused], 3, id="races-run-out"),
        pytest.param([id_not_found] * 3, 3, id="id-never-found"),
        pytest.param([other_internal_error, pairs], 1, id="other-internal-error"),
        pytest.param([metadata_refused, pairs], 1, id="other-validation-error"),
        pytest.param([text_refused, connection_lost, pairs], 2, id="race-then-other-error"),
    ],
)
async def test_query_makes_the_langchain_stores_search_again_only_after_a_deleted_entry(plan, calls):
    store = ChromaVectorDataStore(f"standin-{uuid.uuid4().hex}", client_settings=QUIET, num_candidates=7)
    outcomes = [make() for make in plan]
    store.store = RecordingSearch(outcomes)
    params = {"filter": {"kind": "animal"}, "where_document": {"$contains": "cat"}, "other": 1}

    last = outcomes[calls - 1]
    if isinstance(last, BaseException):
        with pytest.raises(type(last)) as caught:
            await store.query("cats", top_k=3, retrieval_params=params)
        assert caught.value is last
    else:
        chunks = await store.query("cats", top_k=3, retrieval_params=params)
        assert [(chunk.id, chunk.content, chunk.metadata) for chunk in chunks] == [
            ("cat", "a cat", {"kind": "animal", "similarity_score": 0.25})
        ]

    search = (("cats",), [("k", 7), ("filter", params["filter"]), ("where_document", params["where_document"])])
    assert store.store.calls == [search] * calls


# Writers and readers at once


async def test_searches_and_fetches_beside_adds_and_deletes_all_answer(client_store):
    """Two threads add and delete entries while two others search and fetch by id, on one store."""
    await client_store.add_chunks([Chunk(id=c.id, content=c.content, metadata=dict(c.metadata)) for c in CHUNKS])
    texts = dict(TEXTS)
    rounds, per_round = 25, 4
    for writer in range(2):
        for number in range(rounds):
            for slot in range(per_round):
                texts[f"w{writer}-{number}-{slot}"] = f"writer {writer} round {number} slot {slot} text"
    writing = threading.Event()
    writing.set()
    failures: list[BaseException] = []
    reads = [0]

    def write(writer: int) -> None:
        try:
            for number in range(rounds):
                ids = [f"w{writer}-{number}-{slot}" for slot in range(per_round)]
                asyncio.run(client_store.add_chunks([Chunk(id=id_, content=texts[id_]) for id_ in ids]))
                asyncio.run(client_store.delete_chunks(ids=ids))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    def read(reader: int) -> None:
        try:
            while writing.is_set() and reads[0] < 2000:
                found = asyncio.run(client_store.query(f"writer {reader} round slot text", top_k=20))
                wanted = [f"w{writer}-{number}-{slot}" for writer in range(2) for number in range(rounds)
                          for slot in range(per_round)]
                found += asyncio.run(client_store.query_by_id(wanted[reader::2]))
                for chunk in found:
                    assert chunk.content == texts[chunk.id], chunk
                reads[0] += 1
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    writers = [threading.Thread(target=write, args=(n,)) for n in range(2)]
    readers = [threading.Thread(target=read, args=(n,)) for n in range(2)]
    for thread in readers + writers:
        thread.start()
    for thread in writers:
        thread.join(timeout=60)
    writing.clear()
    for thread in readers:
        thread.join(timeout=60)

    assert failures == []
    assert reads[0] > 0
    assert sorted(client_store.store._collection.get()["ids"]) == sorted(TEXTS)
