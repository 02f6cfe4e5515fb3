"""The local stand-ins of the core and inference libraries behave as the stores expect."""

import abc
import asyncio
import logging
import math
import warnings

import pytest
from langchain_core.embeddings import Embeddings
from tovu_core.schema import Chunk
from tovu_core.schema.chunk import Chunk as ChunkFromModule
from tovu_core.utils import LoggerManager
from tovu_core.utils.imports import check_optional_packages, deprecated
from tovu_core.utils.logger_manager import LoggerManager as LoggerManagerFromModule
from tovu_inference.em_invoker.em_invoker import BaseEMInvoker
from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker


def test_chunk_keeps_what_it_is_given():
    metadata = {"a": 1}
    chunk = Chunk(id="c", content="text", metadata=metadata)
    assert ChunkFromModule is Chunk
    assert (chunk.id, chunk.content, chunk.score) == ("c", "text", None)
    assert chunk.metadata is metadata
    with pytest.raises(TypeError):
        Chunk("c", "text")  # keywords only


def test_logger_manager_hands_out_plain_named_loggers():
    assert LoggerManagerFromModule is LoggerManager
    logger = LoggerManager().get_logger("tovu.test.logger")
    assert logger is logging.getLogger("tovu.test.logger")
    assert logger.handlers == []


@pytest.mark.parametrize(
    "packages", ["json", "Levenshtein", ["redis", "chromadb"], "pysqlite3-binary", "langchain_elasticsearch"]
)
def test_installed_packages_pass_the_check(packages):
    assert check_optional_packages(packages, extras="any") is None


@pytest.mark.parametrize(
    ("packages", "missing"),
    [
        ("no_such_module_here", ['"no_such_module_here"']),
        (["json", "no-such-dist", "also.missing"], ['"no-such-dist"', '"also.missing"']),
    ],
)
def test_missing_packages_name_themselves_and_the_extra(packages, missing):
    with pytest.raises(ImportError) as caught:
        check_optional_packages(packages, extras="fuzzy")
    message = str(caught.value)
    assert all(name in message for name in missing)
    assert '"json"' not in message
    assert 'install with the extra "fuzzy"' in message


def test_deprecated_keeps_the_class_and_warns_on_instantiation():
    class Base(abc.ABC):
        def __init__(self, value):
            self.value = value

        @abc.abstractmethod
        def run(self): ...

    @deprecated(deprecated_in="0.0.7", removed_in="0.1.0", current_version="0.0.7", details="Use Base instead.")
    class Old(Base):
        """Old documentation."""

    assert (Old.__name__, Old.__bases__, Old.__doc__) == ("Old", (Base,), "Old documentation.")
    assert Old.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError):
        Old(1)

    @deprecated(deprecated_in="0.0.7", removed_in="0.1.0", current_version="0.0.7", details="Use Concrete.")
    class Concrete(Base):
        def run(self):
            return self.value

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        instance = Concrete(5)
    assert instance.run() == 5 and isinstance(instance, Base)
    assert [warning.category for warning in caught] == [DeprecationWarning]
    assert "Use Concrete." in str(caught[0].message)


def test_hashing_invoker_is_deterministic_unit_length_and_similarity_aware():
    invoker = HashingEMInvoker(dimension=32)
    assert isinstance(invoker, BaseEMInvoker)
    one = asyncio.run(invoker.invoke("the cat sat on the mat"))
    many = asyncio.run(invoker.invoke(["the cat sat on the mat", "the cat sat on a mat", "quantum physics"]))
    assert len(one) == 32 and one == many[0]
    assert math.isclose(sum(value * value for value in one), 1.0)

    def cosine(a, b):
        return sum(x * y for x, y in zip(a, b))

    assert cosine(many[0], many[1]) > cosine(many[0], many[2])


@pytest.mark.parametrize("dimension", [0, -1, 2.0, True])
def test_hashing_invoker_refuses_a_bad_dimension(dimension):
    with pytest.raises(ValueError):
        HashingEMInvoker(dimension=dimension)


async def test_langchain_adapter_works_inside_and_outside_an_event_loop():
    embeddings = HashingEMInvoker(dimension=16).to_langchain()
    assert isinstance(embeddings, Embeddings)
    inside = embeddings.embed_query("hello")  # blocking call made from a running loop's thread
    assert inside == await embeddings.aembed_query("hello")
    assert embeddings.embed_documents(["hello", "world"])[0] == inside
    assert await embeddings.aembed_documents(["hello"]) == [inside]
