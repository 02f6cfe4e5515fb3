"""Module containing a class to wrap LlamaIndex PropertyGraphStore."""

from abc import ABC
from typing import Any

from llama_index.core.graph_stores.types import PropertyGraphStore

from tovu_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore


class LlamaIndexGraphRAGDataStore(PropertyGraphStore, BaseGraphRAGDataStore, ABC):
    """Abstract base class for a LlamaIndex graph RAG data store."""

    def query(self, query: str, **kwargs: Any) -> Any:
        """Query the graph RAG data store.

        Args:
            query (str): The query to be executed.
            **kwargs (Any): Additional keyword arguments.

        Returns:
            Any: The result of the query.
        """
        # Runs the structured query of the LlamaIndex store that follows this class in the method resolution order.
        return super().structured_query(query, **kwargs)
