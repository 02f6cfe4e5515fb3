"""The suite's own settings in pyproject.toml, as pytest applies them to each test."""

from __future__ import annotations

import warnings

import pydantic
from pydantic.warnings import PydanticDeprecatedSince20

LLAMA_INDEX_NEO4J = "llama_index.graph_stores.neo4j.neo4j_property_graph"


class Item(pydantic.BaseModel):
    id: str = "x"


def call_dict_from(module: str) -> None:
    """Call the deprecated `dict()` as code of `module` does, so that the warning is raised from there."""
    exec(compile("item.dict()", module, "exec"), {"__name__": module, "item": Item()})


def test_only_the_third_party_pydantic_deprecation_is_silenced():
    with warnings.catch_warnings(record=True) as caught:  # the filters pytest set for this test stay in force
        call_dict_from(LLAMA_INDEX_NEO4J)
        call_dict_from("tovu_datastore.graph_data_store.graph_rag_data_store")
        call_dict_from("llama_index.core.indices.property_graph.base")
        warnings.warn_explicit("our own", DeprecationWarning, "neo4j_property_graph.py", 1, module=LLAMA_INDEX_NEO4J)
    assert [(type(warning.message), warning.filename) for warning in caught] == [
        (PydanticDeprecatedSince20, "tovu_datastore.graph_data_store.graph_rag_data_store"),
        (PydanticDeprecatedSince20, "llama_index.core.indices.property_graph.base"),
        (DeprecationWarning, "neo4j_property_graph.py"),
    ]
