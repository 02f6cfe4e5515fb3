"""Abstract interface shared by every vector data store."""

from abc import ABC, abstractmethod
from typing import Any

from tovu_core.schema.chunk import Chunk

from tovu_datastore.constants import DEFAULT_TOP_K


class BaseVectorDataStore(ABC):
    """Abstract base class for vector data stores in the retrieval system.

    A vector data store keeps chunks of text together with their embeddings and answers similarity
    searches over them. Every concrete store implements the four asynchronous operations below.
    """

    @abstractmethod
    async def query(
        self, query: str, top_k: int = DEFAULT_TOP_K, retrieval_params: dict[str, Any] | None = None
    ) -> list[Chunk]:
        """Executes a query on the data store.

        Args:
            query (str): The query string to execute.
            top_k (int, optional): The maximum number of results to return. Defaults to DEFAULT_TOP_K.
            retrieval_params (dict[str, Any] | None, optional): Additional parameters for the query.
                Defaults to None.

        Returns:
            list[Chunk]: A list of query results.
        """
        raise NotImplementedError

    @abstractmethod
    async def query_by_id(self, id_: str | list[str]) -> list[Chunk]:
        """Retrieves chunks by their IDs.

        Args:
            id_ (str | list[str]): A single ID or a list of IDs to retrieve.

        Returns:
            list[Chunk]: A list of retrieved chunks.
        """
        raise NotImplementedError

    @abstractmethod
    async def add_chunks(self, chunk: Chunk | list[Chunk], **kwargs) -> list[str]:
        """Adds a chunk or a list of chunks to the data store.

        Args:
            chunk (Chunk | list[Chunk]): A single chunk or a list of chunks to index.
            **kwargs: Additional keyword arguments to pass to the method.

        Returns:
            list[str]: A list of unique identifiers (IDs) assigned to the added chunks.
        """
        raise NotImplementedError

    @abstractmethod
    async def delete_chunks(self, **kwargs: Any) -> None:
        """Deletes a chunk or a list of chunks from the data store.

        Args:
            **kwargs (Any): Keyword arguments that tell which chunks to delete; each store defines its own.
        """
        raise NotImplementedError
