"""Fixtures of the vector store tests: the Elasticsearch double on loopback and stores that talk to it."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker

from tests.support.fake_elasticsearch import FakeElasticsearch
from tests.support.ports import free_port


@pytest.fixture
def fake_es() -> Iterator[FakeElasticsearch]:
    """A fresh Elasticsearch double, served on a free loopback port for one test."""
    fake = FakeElasticsearch().start()
    try:
        yield fake
    finally:
        fake.stop()


@pytest.fixture
def embedder() -> HashingEMInvoker:
    return HashingEMInvoker(dimension=64)


@pytest.fixture
def es_store(fake_es: FakeElasticsearch, embedder: HashingEMInvoker):
    """An Elasticsearch vector store over the index "chunks" of the double, reached by URL."""
    from tovu_datastore.vector_data_store import ElasticsearchVectorDataStore

    return ElasticsearchVectorDataStore("chunks", embedder, url=fake_es.url)


@pytest.fixture
def closed_url() -> str:
    """The URL of a loopback port on which nothing listens."""
    return f"http://127.0.0.1:{free_port()}"
