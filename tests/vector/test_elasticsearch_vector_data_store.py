"""The Elasticsearch vector store, driven through the real client and LangChain store against the double."""

from __future__ import annotations

import asyncio
import json
import logging
import subprocess
import sys
import textwrap

import elasticsearch
import numpy as np
import pytest
from elasticsearch import Elasticsearch
from elasticsearch.helpers import BulkIndexError
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from elasticsearch.helpers.vectorstore import DistanceMetric
from langchain_elasticsearch.vectorstores import BM25Strategy, DenseVectorStrategy, DistanceStrategy
from tovu_core.schema import Chunk

import tovu_datastore.vector_data_store as vector_package
from tovu_datastore.vector_data_store import ElasticsearchDataStore, ElasticsearchVectorDataStore

FOX = "the quick brown fox jumps over the lazy dog"
BREAD = "bake the bread in a hot oven for forty minutes"
RIVER = "the river flows slowly towards the sea"


def knn_of(request) -> dict:
    return request.body["knn"]


async def add_three(store: ElasticsearchVectorDataStore) -> list[str]:
    return await store.add_chunks(
        [
            Chunk(id="fox", content=FOX, metadata={"topic": "animals"}),
            Chunk(id="bread", content=BREAD, metadata={"topic": "food"}),
            Chunk(id="river", content=RIVER, metadata={"topic": "nature"}),
        ]
    )


class TestConstruction:
    @pytest.mark.parametrize(
        ("kwargs", "message"),
        [
            ({"embedding": None}, "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got NoneType"),
            ({"embedding": "model"}, "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got str"),
            # the embedding is checked first, the connection before the strategy
            (
                {"embedding": 3, "connection": "http://x", "strategy": object()},
                "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got int",
            ),
            ({"connection": "http://x", "strategy": object()}, "`connection` must be an instance of Elasticsearch, got str"),
            ({"strategy": object()}, "`strategy` must be an instance of RetrievalStrategy, got object"),
            ({"strategy": {"knn": True}}, "`strategy` must be an instance of RetrievalStrategy, got dict"),
        ],
    )
    def test_wrong_types_are_refused_before_any_request(self, fake_es, embedder, kwargs, message):
        kwargs = {"embedding": embedder, "url": fake_es.url, **kwargs}
        with pytest.raises(TypeError) as caught:
            ElasticsearchVectorDataStore("chunks", **kwargs)
        assert str(caught.value) == message
        assert fake_es.requests == []

    async def test_defaults_reach_the_langchain_store(self, fake_es, embedder):
        store = ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url)

        assert store.index_name == "chunks"
        assert store.logger.name == "ElasticsearchVectorDataStore"
        assert store.store.query_field == "text" and store.store.vector_query_field == "vector"
        assert isinstance(store.store._store.retrieval_strategy, DenseVectorStrategy)
        assert store.store.client._request_timeout == 60
        # the invoker reaches LangChain adapted, and the client checked the server once
        assert store.store.embeddings is not embedder
        assert store.store.embeddings.embed_query("abc") == embedder.embed("abc")
        assert [(r.method, r.path) for r in fake_es.requests] == [("GET", "/")]

    def test_request_timeout_reaches_the_client_built_from_the_url(self, fake_es, embedder):
        store = ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url, request_timeout=7)
        assert store.store.client._request_timeout == 7

    async def test_given_client_embeddings_and_fields_are_used(self, fake_es, embedder):
        embeddings = embedder.to_langchain()
        store = ElasticsearchVectorDataStore(
            "chunks", embeddings, connection=Elasticsearch(fake_es.url), vector_query_field="emb", query_field="body"
        )
        assert store.store.embeddings is embeddings
        assert fake_es.requests == []  # a ready client is used as it is, without a request

        await store.add_chunks(Chunk(id="1", content=FOX))
        assert set(fake_es.indices["chunks"].docs["1"]) == {"body", "emb", "metadata"}
        assert (await store.query("quick fox"))[0].content == FOX

    def test_client_packages_load_only_in_the_constructor_after_the_embedding_check(self):
        # A host without the Elasticsearch packages still imports the vector package, and a wrong
        # embedding is reported as such rather than as the missing package.
        code = """
            import json, sys
            sys.modules["elasticsearch"] = None
            sys.modules["langchain_elasticsearch"] = None
            from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker
            from tovu_datastore.vector_data_store import ElasticsearchVectorDataStore
            import tovu_datastore.vector_data_store.chroma_vector_data_store

            errors = []
            for embedding in (None, HashingEMInvoker()):
                try:
                    ElasticsearchVectorDataStore("chunks", embedding)
                except Exception as error:
                    errors.append([type(error).__name__, str(error), isinstance(error, ImportError)])
            print(json.dumps(errors))
        """
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, result.stderr
        [wrong_embedding, missing_package] = json.loads(result.stdout.strip().splitlines()[-1])
        assert wrong_embedding == [
            "TypeError",
            "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got NoneType",
            False,
        ]
        assert missing_package[2] is True

    def test_unreachable_server_fails_construction(self, embedder, closed_url):
        with pytest.raises(elasticsearch.ConnectionError):
            ElasticsearchVectorDataStore("chunks", embedder, url=closed_url)

    @pytest.mark.parametrize(
        ("strategy", "sent"),
        [(DenseVectorStrategy(), "knn"), (BM25Strategy(), "query")],
        ids=["dense", "bm25"],
    )
    async def test_stock_langchain_strategies_are_accepted(self, fake_es, embedder, strategy, sent):
        store = ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url, strategy=strategy)
        await add_three(store)

        found = await store.query("bread oven", top_k=1)

        assert [chunk.id for chunk in found] == ["bread"]
        assert sent in fake_es.searches("chunks")[-1].body

    def test_deprecated_alias_builds_the_store_and_logs_under_its_own_name(self, fake_es, embedder):
        with pytest.warns(DeprecationWarning, match="Use ElasticsearchVectorDataStore instead"):
            store = ElasticsearchDataStore("chunks", embedder, None, fake_es.url)

        assert isinstance(store, ElasticsearchVectorDataStore)
        assert store.index_name == "chunks"
        assert store.logger.name == "ElasticsearchDataStore"
        assert vector_package.__all__ == ["ElasticsearchDataStore", "ElasticsearchVectorDataStore"]


class TestDistance:
    @pytest.mark.parametrize(
        ("distance", "similarity", "warned"),
        [
            (None, "cosine", False),
            ("COSINE", "cosine", False),
            ("DOT_PRODUCT", "dot_product", False),
            ("EUCLIDEAN_DISTANCE", "l2_norm", False),
            (DistanceStrategy.MAX_INNER_PRODUCT, "max_inner_product", False),
            (DistanceMetric.DOT_PRODUCT, "dot_product", False),
            # the server's own similarity names, and any letter case
            ("cosine", "cosine", False),
            ("l2_norm", "l2_norm", False),
            ("L2_Norm", "l2_norm", False),
            ("dot_product", "dot_product", False),
            ("max_inner_product", "max_inner_product", False),
            ("Euclidean_Distance", "l2_norm", False),
            # no dense-vector similarity: the default cosine, and one warning naming the value
            (DistanceStrategy.JACCARD, "cosine", True),
            ("manhattan", "cosine", True),
            ("", "cosine", True),
            (3, "cosine", True),
        ],
    )
    async def test_distance_sets_the_index_similarity(self, fake_es, embedder, caplog, distance, similarity, warned):
        with caplog.at_level(logging.DEBUG):
            store = ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url, distance_strategy=distance)
        await store.add_chunks(Chunk(id="1", content=FOX))

        assert fake_es.indices["chunks"].properties["vector"]["similarity"] == similarity
        warnings = [r for r in caplog.records if r.levelno >= logging.WARNING]
        if warned:
            [warning] = warnings
            assert (warning.name, warning.levelno) == ("ElasticsearchVectorDataStore", logging.WARNING)
            assert repr(getattr(distance, "value", distance)) in warning.getMessage()
        else:
            assert warnings == []

    @pytest.mark.parametrize("distance", ["DOT_PRODUCT", "JACCARD"])
    async def test_a_given_strategy_decides_the_similarity(self, fake_es, embedder, caplog, distance):
        strategy = DenseVectorStrategy(distance=DistanceMetric.EUCLIDEAN_DISTANCE)
        with caplog.at_level(logging.DEBUG):
            store = ElasticsearchVectorDataStore(
                "chunks", embedder, url=fake_es.url, distance_strategy=distance, strategy=strategy
            )
        await store.add_chunks(Chunk(id="1", content=FOX))

        assert store.store._store.retrieval_strategy is strategy
        assert fake_es.indices["chunks"].properties["vector"]["similarity"] == "l2_norm"
        assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []

    @pytest.mark.parametrize(("distance", "first"), [("COSINE", "long"), ("EUCLIDEAN_DISTANCE", "near")])
    async def test_distance_decides_the_ranking(self, fake_es, embedder, distance, first):
        store = ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url, distance_strategy=distance)
        target = embedder.embed("sea")
        # "long" points exactly the query's way but lies far off; "near" is close but slightly turned
        long = [10 * x for x in target]
        near = [x + (0.05 if i == 0 else 0.0) for i, x in enumerate(target)]
        await store.add_embeddings([("long", long), ("near", near)], ids=["long", "near"])

        found = await store.query("sea", top_k=2)

        assert [chunk.id for chunk in found] == [first, {"long": "near", "near": "long"}[first]]


class TestQuery:
    @pytest.mark.parametrize(
        ("top_k", "params", "k", "candidates"),
        [
            (10, None, 10, 50),
            (10, {}, 10, 50),
            (100, None, 100, 100),
            (10, {"size": 5, "fetch_k": 3}, 5, 5),
            (2, {"size": 5, "fetch_k": 3}, 5, 5),
            (10, {"fetch_k": 200}, 10, 200),
            (3, {"unknown": 1}, 3, 50),
        ],
    )
    async def test_result_and_candidate_counts(self, fake_es, es_store, top_k, params, k, candidates):
        await add_three(es_store)

        found = await es_store.query("fox", top_k, params)

        knn = knn_of(fake_es.searches("chunks")[-1])
        assert (knn["k"], knn["num_candidates"]) == (k, candidates)
        assert len(found) == min(k, 3)

    async def test_chunks_come_back_with_their_ids_content_and_metadata(self, es_store):
        ids = await add_three(es_store)
        anonymous = await es_store.add_chunks(Chunk(content="a fox in the snow", metadata={}))

        found = await es_store.query("quick brown fox", top_k=4)

        assert ids == ["fox", "bread", "river"]
        assert found[0] == Chunk(id="fox", content=FOX, metadata={"topic": "animals"}, score=None)
        assert {chunk.id for chunk in found} == {"fox", "bread", "river", anonymous[0]}

    async def test_a_metadata_chunk_id_with_a_value_is_the_id_found(self, es_store):
        await es_store.add_chunks(
            [
                Chunk(id="a1", content=FOX, metadata={"chunk_id": "c-7"}),
                Chunk(id="a2", content=BREAD, metadata={"chunk_id": ""}),
            ]
        )
        assert sorted(chunk.id for chunk in await es_store.query("fox bread")) == ["a2", "c-7"]

    async def test_filters_are_passed_and_a_singular_filter_key_is_ignored(self, fake_es, es_store):
        await add_three(es_store)
        food = [{"term": {"metadata.topic": "food"}}]

        filtered = await es_store.query("fox", retrieval_params={"filters": food})
        ignored = await es_store.query("fox", retrieval_params={"filter": food})

        assert [chunk.id for chunk in filtered] == ["bread"]
        assert len(ignored) == 3
        assert knn_of(fake_es.searches()[-2])["filter"] == food

    async def test_custom_query_and_doc_builder_are_used(self, fake_es, es_store):
        await add_three(es_store)

        def only_nature(body, query):
            body["knn"]["filter"] = [{"term": {"metadata.topic": "nature"}}]
            return body

        def builder(hit):
            return Document(id="built-" + hit["_id"], page_content=hit["_source"]["text"].upper())

        found = await es_store.query(
            "fox", retrieval_params={"custom_query": only_nature, "doc_builder": builder}
        )

        assert [(chunk.id, chunk.content) for chunk in found] == [("built-river", RIVER.upper())]

    async def test_a_size_of_none_fails_before_any_request(self, fake_es, es_store):
        with pytest.raises(TypeError):
            await es_store.query("fox", retrieval_params={"size": None})
        assert fake_es.searches() == []

    async def test_failures_reach_the_caller(self, fake_es, es_store, embedder, closed_url):
        with pytest.raises(elasticsearch.NotFoundError):
            await es_store.query("fox")  # the index does not exist yet

        offline = ElasticsearchVectorDataStore("chunks", embedder, connection=Elasticsearch(closed_url))
        with pytest.raises(elasticsearch.ConnectionError):
            await offline.query("fox")
        with pytest.raises(elasticsearch.ConnectionError):
            await offline.delete_chunks({"match_all": {}})

    @pytest.mark.parametrize("id_", ["fox", ["fox", "bread"]])
    async def test_query_by_id_is_not_offered(self, fake_es, es_store, id_):
        with pytest.raises(NotImplementedError) as caught:
            await es_store.query_by_id(id_)
        assert str(caught.value) == ""
        assert [r.path for r in fake_es.requests] == ["/"]


class Scaled(Embeddings):
    """Embeddings that are the hashing embedder's vectors times a factor (0 gives all-zero vectors)."""

    def __init__(self, embedder, factor: float) -> None:
        self.embedder, self.factor = embedder, factor

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return [self.embed_query(text) for text in texts]

    def embed_query(self, text: str) -> list[float]:
        return [self.factor * x for x in self.embedder.embed(text)]


class TestServerRefusals:
    """Requests that the server refuses fail the store's call; none of them reads as an empty result."""

    @pytest.mark.parametrize(
        ("top_k", "params", "reason"),
        [
            (0, None, "[k] must be greater than 0"),
            (-1, None, "[size] parameter cannot be negative, found [-1]"),
            (10, {"fetch_k": 10_001}, "[num_candidates] cannot exceed [10000]"),
            (10, {"size": 0}, "[k] must be greater than 0"),
            # more candidates than the server takes is refused before the result window is looked at
            (20_000, None, "[num_candidates] cannot exceed [10000]"),
            # a custom query that bounds the kNN search leaves the number of results asked for
            (
                20_000,
                {"custom_query": lambda body, query: {"knn": {**body["knn"], "k": 10, "num_candidates": 50}}},
                "Result window is too large, from + size must be less than or equal to: [10000] but was [20000].",
            ),
        ],
    )
    async def test_query_arguments_the_server_refuses(self, es_store, top_k, params, reason):
        await add_three(es_store)

        with pytest.raises(elasticsearch.BadRequestError) as caught:
            await es_store.query("fox", top_k, params)
        assert caught.value.body["error"]["root_cause"][0]["reason"].startswith(reason)

    @pytest.mark.parametrize(
        ("distance", "factor", "problem"),
        [
            ("DOT_PRODUCT", 2.0, "The [dot_product] similarity can only be used with unit-length vectors."),
            ("COSINE", 0.0, "The [cosine] similarity does not support vectors with zero magnitude."),
        ],
    )
    async def test_vectors_the_similarity_cannot_take(self, fake_es, embedder, distance, factor, problem):
        good = ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url, distance_strategy=distance)
        await good.add_chunks(Chunk(id="fox", content=FOX))
        bad = ElasticsearchVectorDataStore(
            "chunks", Scaled(embedder, factor), url=fake_es.url, distance_strategy=distance
        )

        with pytest.raises(BulkIndexError) as caught:
            await bad.add_chunks(Chunk(id="bread", content=BREAD))
        assert caught.value.errors[0]["index"]["error"]["caused_by"]["reason"].startswith(problem)
        with pytest.raises(BulkIndexError):
            await good.add_embeddings([("bad", [factor] * 64)], ids=["bad"])
        assert list(fake_es.indices["chunks"].docs) == ["fox"]

        with pytest.raises(elasticsearch.BadRequestError) as caught:
            await bad.query("fox")
        assert caught.value.body["error"]["type"] == "search_phase_execution_exception"
        assert caught.value.body["error"]["caused_by"]["reason"].startswith(problem)

    async def test_delete_options_reach_the_server(self, fake_es, es_store):
        await add_three(es_store)

        # the client moves max_docs into the store's body, and warns that it does
        with pytest.warns(DeprecationWarning, match="max_docs"):
            await es_store.delete_chunks({"match_all": {}}, max_docs=1, conflicts="proceed", refresh=True)
        assert fake_es.requests[-1].body == {"query": {"match_all": {}}, "max_docs": 1}
        assert len(fake_es.indices["chunks"].docs) == 2

        for max_docs, reason in [(-1, "[max_docs] parameter cannot be negative, found [-1]"),
                                 (0, "[max_docs] should be >= [slices]")]:
            with pytest.raises(elasticsearch.BadRequestError) as caught, pytest.warns(DeprecationWarning):
                await es_store.delete_chunks({"match_all": {}}, max_docs=max_docs)
            assert (caught.value.error, caught.value.body["error"]["reason"]) == ("illegal_argument_exception", reason)
        assert len(fake_es.indices["chunks"].docs) == 2


class TestWrites:
    async def test_add_chunks_writes_text_metadata_and_vector(self, fake_es, es_store, embedder):
        assert await es_store.add_chunks(Chunk(id="one", content=FOX, metadata={"page": 3})) == ["one"]
        assert await es_store.add_chunks([]) == []

        stored = fake_es.indices["chunks"].docs
        assert list(stored) == ["one"]
        assert stored["one"]["text"] == FOX and stored["one"]["metadata"] == {"page": 3}
        assert stored["one"]["vector"] == pytest.approx(embedder.embed(FOX))

    async def test_add_embeddings_writes_the_given_vectors(self, fake_es, es_store):
        vectors = [[1.0] + [0.0] * 63, [0.0, 1.0] + [0.0] * 62]

        ids = await es_store.add_embeddings(
            [("first", vectors[0]), ("second", vectors[1])], [{"n": 1}, {"n": 2}], ["a", "b"]
        )

        stored = fake_es.indices["chunks"].docs
        assert ids == ["a", "b"]
        assert [(stored[i]["text"], stored[i]["vector"], stored[i]["metadata"]) for i in ids] == [
            ("first", vectors[0], {"n": 1}),
            ("second", vectors[1], {"n": 2}),
        ]

    async def test_add_embeddings_of_nothing_adds_nothing(self, fake_es, es_store):
        sent = len(fake_es.requests)
        assert await es_store.add_embeddings([]) == []
        assert await es_store.add_embeddings(iter(()), [], []) == []
        assert len(fake_es.requests) == sent and "chunks" not in fake_es.indices

    @pytest.mark.parametrize(
        ("ids", "error", "message"),
        [
            ("ab", TypeError, "`ids` must be a list of ids, got str"),
            (np.str_("ab"), TypeError, "`ids` must be a list of ids, got str_"),
            (["k0", ""], ValueError, "Empty ID, ID must have at least one character"),
            (("", "k1"), ValueError, "Empty ID, ID must have at least one character"),
            (["k0", "k1", "k2"], ValueError, "`ids` must hold one id per text: got 3 ids for 2 texts"),
            (["k0"], ValueError, "`ids` must hold one id per text: got 1 ids for 2 texts"),
        ],
        ids=["one-string", "numpy-string", "empty-last", "empty-first", "too-many", "too-few"],
    )
    async def test_ids_the_add_cannot_write_are_refused_before_any_request(self, fake_es, es_store, ids, error, message):
        sent = len(fake_es.requests)
        pairs = [("first", [1.0] * 64), ("second", [0.5] * 64)]

        with pytest.raises(error) as caught:
            await es_store.add_embeddings(pairs, ids=ids)

        assert str(caught.value) == message
        assert len(fake_es.requests) == sent and "chunks" not in fake_es.indices

    @pytest.mark.parametrize(
        ("ids", "first"),
        [
            (("k0", None), "k0"),
            ((id_ for id_ in ["k0", None]), "k0"),
            (np.array(["k0", None], dtype=object), "k0"),
            ([], None),
        ],
        ids=["tuple", "generator", "numpy", "empty-list"],
    )
    async def test_the_ids_returned_are_those_the_documents_are_stored_under(self, fake_es, es_store, ids, first):
        pairs = [("first", [1.0] * 64), ("second", [0.5] * 64)]

        returned = await es_store.add_embeddings(pairs, ids=ids)

        # an id left as None gets a new one, and an empty list new ones, given back as the documents' ids
        stored = fake_es.indices["chunks"].docs
        assert len(returned) == 2 and all(isinstance(id_, str) and id_ for id_ in returned)
        assert first is None or returned[0] == first
        assert {id_: stored[id_]["text"] for id_ in returned} == {returned[0]: "first", returned[1]: "second"}
        assert len(stored) == 2

    async def test_a_rejected_document_fails_the_add(self, es_store):
        await es_store.add_chunks(Chunk(id="one", content=FOX))  # fixes 64 dimensions

        with pytest.raises(BulkIndexError):
            await es_store.add_embeddings([("short", [1.0, 0.0])])

    async def test_delete_chunks_sends_the_query_and_removes_the_matches(self, fake_es, es_store):
        await es_store.add_chunks(
            [
                Chunk(id="1", content=FOX, metadata={"id": "doc123"}),
                Chunk(id="2", content=BREAD, metadata={"id": "doc456"}),
            ]
        )
        query = {"term": {"metadata.id": "doc123"}}

        assert await es_store.delete_chunks(query, refresh=True) is None

        request = fake_es.requests[-1]
        assert (request.method, request.path, request.body) == ("POST", "/chunks/_delete_by_query", {"query": query})
        assert request.params == {"refresh": "true"}
        assert list(fake_es.indices["chunks"].docs) == ["2"]

    @pytest.mark.parametrize("clash", [{"index": "other"}, {"body": {}}])
    async def test_delete_chunks_refuses_index_or_body_keywords(self, fake_es, es_store, clash):
        with pytest.raises(TypeError):
            await es_store.delete_chunks({"match_all": {}}, **clash)
        assert not any(r.path.endswith("_delete_by_query") for r in fake_es.requests)


class TestEventLoop:
    @pytest.mark.parametrize(
        "operation",
        [
            lambda s: s.add_chunks(Chunk(id="1", content=FOX)),
            lambda s: s.add_embeddings([("x", [1.0] * 64)]),
            lambda s: s.delete_chunks({"match_all": {}}),
            lambda s: s.query("fox"),
            lambda s: s.autocomplete("fo", "title"),
            lambda s: s.autosuggest("fox", ["text"], "text.keyword"),
            lambda s: s.shingles("fox", "text"),
        ],
        ids=["add_chunks", "add_embeddings", "delete_chunks", "query", "autocomplete", "autosuggest", "shingles"],
    )
    async def test_requests_leave_the_event_loop_free(self, fake_es, es_store, operation, caplog):
        await es_store.add_chunks(Chunk(id="0", content=RIVER))
        fake_es.delay = 0.2
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.create_task(ticker())
        with caplog.at_level(logging.ERROR):
            await operation(es_store)
        task.cancel()

        assert ticks >= 5

