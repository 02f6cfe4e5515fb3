"""The Elasticsearch double itself: it scores as the server does and refuses what it does not understand."""

from __future__ import annotations

import elasticsearch
import pytest
from elasticsearch import Elasticsearch
from elasticsearch.helpers import BulkIndexError, bulk

from tests.support.fake_elasticsearch import similarity_score


def test_vector_similarities_are_scored_as_elasticsearch_scores_them():
    q = [1.0, 0.0]
    assert similarity_score("cosine", q, [3.0, 0.0]) == 1.0
    assert similarity_score("cosine", q, [0.0, 1.0]) == 0.5
    assert similarity_score("l2_norm", q, [0.0, 1.0]) == pytest.approx(1 / 3)
    assert similarity_score("dot_product", q, [-1.0, 0.0]) == 0.0
    assert similarity_score("max_inner_product", q, [-2.0, 0.0]) == pytest.approx(1 / 3)
    assert similarity_score("max_inner_product", q, [2.0, 0.0]) == 3.0


@pytest.mark.parametrize(
    ("request_", "error"),
    [
        (lambda c: c.search(index="docs", query={"fuzzy": {"text": "x"}}), elasticsearch.BadRequestError),
        (lambda c: c.search(index="docs", query={"match_all": {}}, sort=["text"]), elasticsearch.BadRequestError),
        (lambda c: c.search(index="missing"), elasticsearch.NotFoundError),
        (lambda c: c.indices.delete(index="docs"), elasticsearch.BadRequestError),
        (lambda c: c.indices.create(index="docs"), elasticsearch.BadRequestError),
        (lambda c: c.indices.create(index="x", mappings={"properties": {"g": {"type": "geo_shape"}}}),
         elasticsearch.BadRequestError),
    ],
    ids=["unknown-query", "unknown-search-key", "missing-index", "unknown-endpoint", "index-exists", "unknown-type"],
)
def test_unsupported_or_invalid_requests_are_refused(fake_es, request_, error):
    client = Elasticsearch(fake_es.url)
    client.indices.create(index="docs", mappings={"properties": {"text": {"type": "text"}}})

    with pytest.raises(error):
        request_(client)


UNIT = [0.6, 0.8]
NOT_UNIT = [3.0, 4.0]
DOT_PRODUCT_REFUSAL = (
    "The [dot_product] similarity can only be used with unit-length vectors. Preview of invalid vector: [3.0, 4.0]"
)
ZERO_REFUSAL = "The [cosine] similarity does not support vectors with zero magnitude. Preview of invalid vector: [0.0, 0.0]"


@pytest.fixture
def vectors(fake_es) -> Elasticsearch:
    """A client of an index with one unit vector under dot_product and one vector under cosine."""
    client = Elasticsearch(fake_es.url)
    client.indices.create(
        index="docs",
        mappings={
            "properties": {
                "dot": {"type": "dense_vector", "dims": 2, "index": True, "similarity": "dot_product"},
                "cos": {"type": "dense_vector", "dims": 2, "index": True, "similarity": "cosine"},
                "text": {"type": "text"},
                "tag": {"type": "keyword"},
                "suggest": {"type": "completion"},
            }
        },
    )
    bulk(client, [{"_index": "docs", "_id": "1", "dot": UNIT, "cos": UNIT, "text": "one", "tag": "a"}])
    return client


def knn(field: str = "dot", vector=UNIT, **kwargs) -> dict:
    return {"field": field, "query_vector": vector, **kwargs}


@pytest.mark.parametrize(
    ("request_", "type_", "reason", "cause"),
    [
        (lambda c: c.search(index="docs", knn=knn(k=0, num_candidates=10)), "illegal_argument_exception",
         "[k] must be greater than 0", None),
        (lambda c: c.search(index="docs", knn=knn(k=5, num_candidates=4)), "illegal_argument_exception",
         "[num_candidates] cannot be less than [k]", None),
        (lambda c: c.search(index="docs", knn=knn(k=5, num_candidates=10_001)), "illegal_argument_exception",
         "[num_candidates] cannot exceed [10000]", None),
        # fewer candidates than k is found first
        (lambda c: c.search(index="docs", knn=knn(k=20_000, num_candidates=10_001)), "illegal_argument_exception",
         "[num_candidates] cannot be less than [k]", None),
        (lambda c: c.search(index="docs", size=-1), "illegal_argument_exception",
         "[size] parameter cannot be negative, found [-1]", None),
        (lambda c: c.search(index="docs", from_=-1), "illegal_argument_exception",
         "[from] parameter cannot be negative but was [-1]", None),
        # the body is refused before the index is looked for
        (lambda c: c.search(index="missing", knn=knn(k=0, num_candidates=1)), "illegal_argument_exception",
         "[k] must be greater than 0", None),
        (lambda c: c.search(index="docs", knn=knn(vector=NOT_UNIT, k=1, num_candidates=1)),
         "search_phase_execution_exception", "all shards failed", DOT_PRODUCT_REFUSAL),
        (lambda c: c.search(index="docs", knn=knn("cos", [0.0, 0.0], k=1, num_candidates=1)),
         "search_phase_execution_exception", "all shards failed", ZERO_REFUSAL),
        (lambda c: c.search(index="docs", aggs={"tags": {"terms": {"field": "tag", "size": 0}}}),
         "x_content_parse_exception", "[terms] failed to parse field [size]",
         "[size] must be greater than 0. Found [0] in [tags]"),
        (lambda c: c.search(index="docs", suggest={"s": {"prefix": "o", "completion": {"field": "suggest", "size": 0}}}),
         "x_content_parse_exception", "[completion] failed to parse field [size]", "size must be positive"),
        (lambda c: c.delete_by_query(index="docs", query={"match_all": {}}, max_docs=-1),
         "illegal_argument_exception", "[max_docs] parameter cannot be negative, found [-1]", None),
        (lambda c: c.delete_by_query(index="docs", query={"match_all": {}}, max_docs=0),
         "illegal_argument_exception", "[max_docs] should be >= [slices]", None),
    ],
    ids=["k-0", "candidates-below-k", "candidates-above-limit", "candidates-below-k-and-above-limit",
         "negative-size", "negative-from", "body-before-index", "dot-product-query-not-unit", "cosine-query-zero",
         "terms-size-0", "completion-size-0", "max-docs-negative", "max-docs-0"],
)
def test_requests_the_server_refuses_are_refused_as_it_refuses_them(vectors, request_, type_, reason, cause):
    with pytest.raises(elasticsearch.BadRequestError) as caught:
        request_(vectors)

    error = caught.value.body["error"]
    assert (caught.value.status_code, error["type"], error["reason"]) == (400, type_, reason)
    assert error.get("caused_by", {}).get("reason") == cause
    if type_ == "search_phase_execution_exception":
        shard_cause = {"type": "illegal_argument_exception", "reason": cause}
        assert error["root_cause"] == [shard_cause]
        assert error["caused_by"] == {**shard_cause, "caused_by": shard_cause}


def window_refusal(window: int, limit: int = 10_000) -> str:
    return (
        f"Result window is too large, from + size must be less than or equal to: [{limit}] but was [{window}]. "
        "See the scroll api for a more efficient way to request large data sets. This limit can be set by changing "
        "the [index.max_result_window] index level setting."
    )


@pytest.mark.parametrize(
    ("search", "window", "phase"),
    [
        ({"size": 10_001}, 10_001, "query"),
        ({"from_": 9_995, "size": 6}, 10_001, "query"),
        ({"from_": 10_001, "size": 0}, 10_001, "query"),
        ({"knn": knn(k=1, num_candidates=1), "size": 20_000}, 20_000, "dfs"),
    ],
    ids=["size", "from-and-size", "from", "knn"],
)
def test_a_search_beyond_the_result_window_is_refused_by_every_shard(vectors, search, window, phase):
    assert len(vectors.search(index="docs", size=10_000)["hits"]["hits"]) == 1
    assert vectors.search(index="docs", from_=9_990, size=10)["hits"]["hits"] == []

    with pytest.raises(elasticsearch.BadRequestError) as caught:
        vectors.search(index="docs", **search)

    cause = {"type": "illegal_argument_exception", "reason": window_refusal(window)}
    assert caught.value.body == {
        "error": {
            "root_cause": [cause],
            "type": "search_phase_execution_exception",
            "reason": "all shards failed",
            "phase": phase,
            "grouped": True,
            "failed_shards": [{"shard": 0, "index": "docs", "node": "fake-node", "reason": cause}],
            "caused_by": {**cause, "caused_by": cause},
        },
        "status": 400,
    }


@pytest.mark.parametrize(
    "settings",
    [{"index": {"max_result_window": 20_000}}, {"index.max_result_window": "20000"}, {"max_result_window": 20_000}],
    ids=["nested", "dotted", "unprefixed"],
)
def test_the_result_window_is_the_index_setting(fake_es, settings):
    client = Elasticsearch(fake_es.url)
    client.indices.create(index="wide", settings=settings)
    bulk(client, [{"_index": "wide", "_id": str(n), "n": n} for n in range(3)], refresh=True)

    assert len(client.search(index="wide", size=20_000)["hits"]["hits"]) == 3
    assert [hit["_id"] for hit in client.search(index="wide", from_=1, size=1)["hits"]["hits"]] == ["1"]
    with pytest.raises(elasticsearch.BadRequestError) as caught:
        client.search(index="wide", from_=1, size=20_000)
    assert caught.value.body["error"]["root_cause"][0]["reason"] == window_refusal(20_001, 20_000)


@pytest.mark.parametrize(
    ("field", "vector", "problem"),
    [("dot", NOT_UNIT, DOT_PRODUCT_REFUSAL), ("cos", [0.0, 0.0], ZERO_REFUSAL)],
    ids=["dot-product-not-unit", "cosine-zero"],
)
def test_indexing_a_vector_the_similarity_cannot_take_fails_the_document(fake_es, vectors, field, vector, problem):
    with pytest.raises(BulkIndexError) as caught:
        bulk(vectors, [{"_index": "docs", "_id": "2", field: vector}, {"_index": "docs", "_id": "3", "text": "ok"}])

    [failed] = caught.value.errors
    assert failed["index"]["status"] == 400
    assert failed["index"]["error"] == {
        "type": "document_parsing_exception",
        "reason": f"failed to parse: {problem}",
        "caused_by": {"type": "illegal_argument_exception", "reason": problem},
    }
    assert sorted(fake_es.indices["docs"].docs) == ["1", "3"]


def test_a_bulk_item_with_an_empty_id_fails_alone(fake_es):
    client = Elasticsearch(fake_es.url)
    actions = [{"index": {"_index": "docs", "_id": id_}} if id_ is not None else {"index": {"_index": "docs"}}
               for id_ in ["k0", "", None]]
    body = [line for action in actions for line in (action, {"text": "t"})]

    reply = client.bulk(operations=body)

    assert reply["errors"] is True
    assert reply["items"][1] == {"index": {"_index": "docs", "_id": "", "status": 400, "error": {
        "type": "illegal_argument_exception", "reason": "if _id is specified it must not be empty"}}}
    assert [item["index"]["status"] for item in reply["items"]] == [201, 400, 201]
    generated = reply["items"][2]["index"]["_id"]
    assert sorted(fake_es.indices["docs"].docs) == sorted(["k0", generated]) and generated not in ("", "k0")


def test_vectors_within_the_servers_tolerance_are_taken(fake_es, vectors):
    near_unit = [0.6, 0.8004]  # squared magnitude 1.00064
    bulk(vectors, [{"_index": "docs", "_id": "2", "dot": near_unit, "cos": [5.0, 0.0]}])

    hits = vectors.search(index="docs", knn=knn(vector=near_unit, k=2, num_candidates=2))["hits"]["hits"]
    assert sorted(hit["_id"] for hit in hits) == ["1", "2"]
    assert vectors.search(index="docs", knn=knn("cos", [0.0, 7.0], k=2, num_candidates=2))["hits"]["hits"]


@pytest.mark.parametrize(
    ("field", "buckets"),
    [("absent", []), ("tag.keyword", []), ("tag", [{"key": "a", "doc_count": 1}])],
    ids=["unmapped", "keyword-under-a-keyword", "mapped"],
)
def test_terms_aggregation_on_an_unmapped_field_gives_empty_buckets(vectors, field, buckets):
    reply = vectors.search(index="docs", aggs={"values": {"terms": {"field": field}}})

    assert reply["aggregations"]["values"] == {
        "doc_count_error_upper_bound": 0,
        "sum_other_doc_count": 0,
        "buckets": buckets,
    }


def test_terms_aggregation_on_a_dynamically_mapped_text_field_is_refused(fake_es, vectors):
    bulk(vectors, [{"_index": "docs", "_id": "2", "colour": "red"}])

    with pytest.raises(elasticsearch.BadRequestError, match="Fielddata is disabled"):
        vectors.search(index="docs", aggs={"values": {"terms": {"field": "colour"}}})
    reply = vectors.search(index="docs", aggs={"values": {"terms": {"field": "colour.keyword"}}})
    assert reply["aggregations"]["values"]["buckets"] == [{"key": "red", "doc_count": 1}]


class TestDeleteByQuery:
    def test_every_parameter_the_client_sends_is_taken(self, fake_es, vectors):
        bulk(vectors, [{"_index": "docs", "_id": str(n), "tag": "b"} for n in range(2, 6)])

        with pytest.warns(DeprecationWarning):  # the client moves max_docs into the given body
            reply = vectors.delete_by_query(
                index="docs",
                body={"query": {"term": {"tag": "b"}}},
                max_docs=3,
                allow_no_indices=True,
                analyze_wildcard=False,
                analyzer="standard",
                conflicts="proceed",
                default_operator="or",
                df="text",
                error_trace=False,
                expand_wildcards="open",
                human=False,
                ignore_unavailable=False,
                lenient=False,
                preference="_local",
                pretty=False,
                refresh=True,
                request_cache=False,
                requests_per_second=-1,
                routing="r",
                scroll="1m",
                scroll_size=100,
                search_timeout="1m",
                search_type="query_then_fetch",
                slices="auto",
                stats=["tag"],
                timeout="1m",
                version=True,
                wait_for_active_shards="all",
                wait_for_completion=True,
            )

        assert fake_es.requests[-1].body == {"query": {"term": {"tag": "b"}}, "max_docs": 3}
        assert reply["deleted"] == 3
        assert sorted(fake_es.indices["docs"].docs) == ["1", "5"]

    def test_without_waiting_the_reply_is_a_task(self, fake_es, vectors):
        reply = vectors.delete_by_query(index="docs", query={"match_all": {}}, wait_for_completion=False)

        assert set(reply) == {"task"}
        assert fake_es.indices["docs"].docs == {}

    @pytest.mark.parametrize(
        "options",
        [{"q": "tag:a"}, {"from_": 1}, {"sort": "tag:asc"}, {"slice": {"id": 0, "max": 2}}, {"filter_path": "deleted"}],
        ids=["q", "from", "sort", "slice", "filter_path"],
    )
    def test_options_the_double_does_not_implement_are_refused_and_delete_nothing(self, fake_es, vectors, options):
        with pytest.raises(elasticsearch.BadRequestError, match="does not handle"):
            vectors.delete_by_query(index="docs", query={"match_all": {}}, **options)
        assert list(fake_es.indices["docs"].docs) == ["1"]

    @pytest.mark.parametrize("max_docs", [-1, 0])
    def test_a_refused_max_docs_deletes_nothing(self, fake_es, vectors, max_docs):
        with pytest.raises(elasticsearch.BadRequestError):
            vectors.delete_by_query(index="docs", query={"match_all": {}}, max_docs=max_docs)
        assert list(fake_es.indices["docs"].docs) == ["1"]
