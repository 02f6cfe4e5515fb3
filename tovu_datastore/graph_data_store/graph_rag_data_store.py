"""Defines an abstract base class to create a graph RAG data store.

A graph RAG data store holds the graph that a retrieval system builds from source documents; it can be
queried, and what one source document contributed can be deleted from it.
"""

from abc import ABC, abstractmethod
from typing import Any


class BaseGraphRAGDataStore(ABC):
    """Abstract base class for graph RAG data stores in the retrieval system.

    This class defines the interface for all graph data store implementations.
    """

    @abstractmethod
    def query(self, query: str, **kwargs: Any) -> Any:
        """Query the graph RAG data store.

        Args:
            query (str): The query to be executed.
            **kwargs (Any): Additional keyword arguments.

        Returns:
            Any: The result of the query.
        """
        raise NotImplementedError()

    @abstractmethod
    def delete_by_document_id(self, document_id: str, **kwargs: Any) -> None:
        """Delete nodes and edges by document ID.

        Args:
            document_id (str): The document ID.
            **kwargs (Any): Additional keyword arguments.
        """
        raise NotImplementedError()
