"""Graph store interfaces: package front, abstract operations, deprecated alias, the LlamaIndex adapter."""

import inspect
import subprocess
import sys
from typing import Any

import pytest
from llama_index.core.graph_stores.types import PropertyGraphStore

from tovu_datastore.graph_data_store.graph_data_store import BaseGraphDataStore, GraphDataStore
from tovu_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore
from tovu_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore

GRAPH_OPERATIONS = {"upsert_node", "upsert_relationship", "delete_node", "delete_relationship", "query", "close"}


def _graph_store_class(base: type, omit: str | None = None) -> type:
    """A subclass of `base` whose overrides reach the abstract bodies through super()."""

    def upsert_node(self, label, identifier_key, identifier_value, properties=None):
        return super(cls, self).upsert_node(label, identifier_key, identifier_value, properties)

    def query(self, query, parameters=None):
        return super(cls, self).query(query)

    body = {name: (lambda self, *args, **kwargs: None) for name in GRAPH_OPERATIONS if name != omit}
    body["upsert_node"] = upsert_node
    body["query"] = query
    if omit:
        body.pop(omit, None)
    cls = type("Store", (base,), body)
    return cls


def test_package_front_loads_no_store():
    code = (
        "import sys, tovu_datastore.graph_data_store as p\n"
        "assert not hasattr(p, '__all__')\n"
        "try:\n"
        "    from tovu_datastore.graph_data_store import BaseGraphDataStore\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('store class reachable from the package')\n"
        "loaded = [m for m in sys.modules if m.startswith(('neo4j', 'llama_index', 'nebula3'))\n"
        "          or m.startswith('tovu_datastore.graph_data_store.')]\n"
        "assert not loaded, loaded\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("base", [BaseGraphDataStore, GraphDataStore])
def test_interface_is_abstract_over_six_operations(base):
    assert base.__abstractmethods__ == GRAPH_OPERATIONS
    with pytest.raises(TypeError):
        base()
    with pytest.raises(TypeError, match="close"):
        _graph_store_class(base, omit="close")()


def test_abstract_bodies_raise_empty_not_implemented():
    store = _graph_store_class(BaseGraphDataStore)()
    with pytest.raises(TypeError):
        super(type(store), store).upsert_node("Label", "key", "value")
    with pytest.raises(NotImplementedError) as raised:
        store.upsert_node("Label", "key", "value")
    assert str(raised.value) == "" and raised.value.args == ()
    with pytest.raises(NotImplementedError):
        store.query("RETURN 1")


def test_interface_signatures():
    query = inspect.signature(BaseGraphDataStore.query)
    assert query.parameters["parameters"].default is None
    assert query.return_annotation == list[dict[str, Any]]
    assert inspect.signature(BaseGraphDataStore.close).return_annotation is None
    upsert = inspect.signature(BaseGraphDataStore.upsert_node)
    assert upsert.parameters["properties"].default is inspect.Parameter.empty


def test_deprecated_alias_warns_and_behaves_as_interface():
    assert issubclass(GraphDataStore, BaseGraphDataStore)
    assert "Use BaseGraphDataStore instead." in GraphDataStore.__doc__
    with pytest.warns(DeprecationWarning, match="Use BaseGraphDataStore instead"):
        store = _graph_store_class(GraphDataStore)()
    assert isinstance(store, BaseGraphDataStore)


# --- graph-RAG interface and LlamaIndex adapter -------------------------------------------------------------


class _RecordingPropertyGraphStore(PropertyGraphStore):
    """A LlamaIndex property-graph store that only records the structured queries it receives."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def structured_query(self, query, param_map=None, **kwargs):
        self.calls.append((query, param_map, kwargs))
        return self.result

    def get(self, *args, **kwargs):
        return []

    def get_triplets(self, *args, **kwargs):
        return []

    def get_rel_map(self, *args, **kwargs):
        return []

    def upsert_nodes(self, nodes):
        pass

    def upsert_relations(self, relations):
        pass

    def delete(self, *args, **kwargs):
        pass

    def vector_query(self, *args, **kwargs):
        return [], []


class _AdapterStore(LlamaIndexGraphRAGDataStore, _RecordingPropertyGraphStore):
    def delete_by_document_id(self, document_id, **kwargs):
        pass

    def structured_query(self, query, param_map=None, **kwargs):
        raise AssertionError("the adapter must use the LlamaIndex store's structured_query")


def test_adapter_forwards_to_the_next_structured_query():
    store = _AdapterStore()
    params = {"id": 1}
    assert store.query("MATCH (n) RETURN n") is store.result
    assert store.query(query="RETURN $id", param_map=params) is store.result
    assert store.calls[0] == ("MATCH (n) RETURN n", None, {})
    assert store.calls[1][0] == "RETURN $id" and store.calls[1][1] is params
    with pytest.raises(TypeError):
        store.query("RETURN 1", {"id": 1})


def test_adapter_stays_abstract_until_deletion_is_implemented():
    assert "delete_by_document_id" in LlamaIndexGraphRAGDataStore.__abstractmethods__
    assert not issubclass(LlamaIndexGraphRAGDataStore, BaseGraphDataStore)
    with pytest.raises(TypeError):
        BaseGraphRAGDataStore()


def test_graph_rag_interface_needs_no_llama_index():
    code = (
        "import sys\n"
        "from tovu_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore\n"
        "class Store(BaseGraphRAGDataStore):\n"
        "    def query(self, query, **kwargs):\n"
        "        return super().query(query, **kwargs)\n"
        "    def delete_by_document_id(self, document_id, **kwargs):\n"
        "        return super().delete_by_document_id(document_id, **kwargs)\n"
        "store = Store()\n"
        "for call in (lambda: store.query('q', x=1), lambda: store.delete_by_document_id('d', y=2)):\n"
        "    try:\n"
        "        call()\n"
        "    except NotImplementedError as e:\n"
        "        assert str(e) == ''\n"
        "    else:\n"
        "        raise SystemExit('abstract body did not raise')\n"
        "assert not any(m.startswith('llama_index') for m in sys.modules)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
