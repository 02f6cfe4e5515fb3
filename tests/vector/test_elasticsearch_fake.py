"""The Elasticsearch double itself: it scores as the server does and refuses what it does not understand."""

from __future__ import annotations

import elasticsearch
import pytest
from elasticsearch import Elasticsearch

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
