"""Conversion between chunks and LangChain documents."""

import uuid

import pytest
from langchain_core.documents import Document
from tovu_core.schema import Chunk

from tovu_datastore.utils.converter import from_langchain, to_langchain


def is_uuid4_text(value) -> bool:
    return isinstance(value, str) and str(uuid.UUID(value)) == value and uuid.UUID(value).version == 4


@pytest.mark.parametrize(
    ("doc_id", "metadata", "expected"),
    [
        ("d1", {"chunk_id": "c1", "id": "m1"}, "c1"),
        ("d1", {"id": "m1"}, "d1"),
        (None, {"id": "m1"}, "m1"),
        (None, {"chunk_id": "", "id": "m1"}, "m1"),
        ("", {"chunk_id": None, "id": "m1"}, "m1"),
        (None, {"chunk_id": 7}, 7),
    ],
)
def test_id_precedence(doc_id, metadata, expected):
    chunk = from_langchain(Document(id=doc_id, page_content="text", metadata=metadata))
    assert chunk.id == expected
    assert chunk.content == "text"


def test_metadata_is_passed_on_and_keys_stay():
    doc = Document(id="d1", page_content="text", metadata={"chunk_id": "c1", "score": 0.87})
    chunk = from_langchain(doc)
    assert chunk.metadata is doc.metadata
    assert chunk.metadata == {"chunk_id": "c1", "score": 0.87}
    assert chunk.score == 0.87


def test_missing_score_and_id_give_none_and_new_uuid():
    doc = Document(page_content="text", metadata={})
    first, second = from_langchain(doc), from_langchain(doc)
    assert first.score is None
    assert is_uuid4_text(first.id) and is_uuid4_text(second.id) and first.id != second.id
    assert first.metadata == {} and first.metadata is not doc.metadata


def test_similarity_score_is_not_the_score():
    chunk = from_langchain(Document(id="d", page_content="t", metadata={"similarity_score": 0.3}))
    assert chunk.score is None


def test_to_langchain_keeps_id_content_and_metadata_object():
    metadata = {"source": "atlas"}
    doc = to_langchain(Chunk(id="x", content="text", metadata=metadata, score=0.5))
    assert doc.id == "x"
    assert doc.page_content == "text"
    assert doc.metadata is metadata
    assert metadata == {"source": "atlas"}


@pytest.mark.parametrize("chunk_id", ["", None])
def test_to_langchain_gives_a_new_id_for_an_empty_one(chunk_id):
    chunk = Chunk(id=chunk_id, content="text", metadata={})
    first, second = to_langchain(chunk), to_langchain(chunk)
    assert is_uuid4_text(first.id) and is_uuid4_text(second.id) and first.id != second.id


def test_round_trip():
    chunk = Chunk(id="c", content="hello", metadata={"k": "v"})
    back = from_langchain(to_langchain(chunk))
    assert (back.id, back.content, back.metadata, back.score) == ("c", "hello", {"k": "v"}, None)
