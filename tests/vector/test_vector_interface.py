"""The abstract vector store interface."""

import inspect
from typing import Any

import pytest
from tovu_core.schema.chunk import Chunk

from tovu_datastore.vector_data_store.vector_data_store import BaseVectorDataStore

OPERATIONS = ["query", "query_by_id", "add_chunks", "delete_chunks"]


class PartialStore(BaseVectorDataStore):
    async def query(self, query, top_k=10, retrieval_params=None):
        return []

    async def query_by_id(self, id_):
        return await super().query_by_id(id_)


class CompleteStore(PartialStore):
    async def add_chunks(self, chunk, **kwargs):
        return await super().add_chunks(chunk, **kwargs)

    async def delete_chunks(self, **kwargs):
        return await super().delete_chunks(**kwargs)


@pytest.mark.parametrize("cls", [BaseVectorDataStore, PartialStore])
def test_base_and_partial_subclass_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


def test_operations_are_abstract_coroutines_in_order():
    assert BaseVectorDataStore.__abstractmethods__ == frozenset(OPERATIONS)
    defined = [name for name in vars(BaseVectorDataStore) if name in OPERATIONS]
    assert defined == OPERATIONS
    for name in OPERATIONS:
        assert inspect.iscoroutinefunction(getattr(BaseVectorDataStore, name))


def test_signatures_defaults_and_annotations():
    query = inspect.signature(BaseVectorDataStore.query)
    assert query.parameters["top_k"].default == 10
    assert query.parameters["retrieval_params"].default is None
    assert BaseVectorDataStore.query.__annotations__ == {
        "query": str,
        "top_k": int,
        "retrieval_params": dict[str, Any] | None,
        "return": list[Chunk],
    }
    assert BaseVectorDataStore.query_by_id.__annotations__ == {"id_": str | list[str], "return": list[Chunk]}
    assert BaseVectorDataStore.add_chunks.__annotations__ == {"chunk": Chunk | list[Chunk], "return": list[str]}
    assert BaseVectorDataStore.delete_chunks.__annotations__ == {"kwargs": Any, "return": None}
    # delete_chunks takes keywords only.
    kinds = [p.kind for p in inspect.signature(BaseVectorDataStore.delete_chunks).parameters.values()]
    assert kinds == [inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD]


@pytest.mark.parametrize(
    ("operation", "args", "kwargs"),
    [
        ("query_by_id", ("x",), {}),
        ("add_chunks", (Chunk(content="c"),), {"extra": 1}),
        ("delete_chunks", (), {"ids": ["x"]}),
    ],
)
async def test_base_operations_raise_not_implemented_without_text(operation, args, kwargs):
    store = CompleteStore()
    with pytest.raises(NotImplementedError) as info:
        await getattr(store, operation)(*args, **kwargs)
    assert str(info.value) == ""
    assert info.value.args == ()
