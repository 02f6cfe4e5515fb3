"""Vector data store backed by a Chroma collection, in memory, on disk or on a Chroma server."""

import sys
from collections.abc import Awaitable, Callable
from enum import Enum
from typing import Any, TypeVar

from tovu_core.schema.chunk import Chunk
from tovu_core.utils.imports import check_optional_packages
from tovu_inference.em_invoker.em_invoker import BaseEMInvoker
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from pydantic import ValidationError

from tovu_datastore.constants import DEFAULT_TOP_K
from tovu_datastore.utils.converter import from_langchain, to_langchain
from tovu_datastore.vector_data_store.vector_data_store import BaseVectorDataStore

try:
    check_optional_packages("chromadb", extras="chroma")
    import chromadb
    from chromadb.types import Where, WhereDocument
    from chromadb.api.types import validate_ids
    from chromadb.errors import InternalError, InvalidArgumentError
    from langchain_chroma import Chroma
except RuntimeError:
    # The Chroma client refuses to load on hosts whose SQLite is too old: load it again over pysqlite3,
    # which takes the place of the standard `sqlite3` module for the rest of the process.
    check_optional_packages(["chromadb", "pysqlite3-binary"], extras="chroma-pysqlite3")
    __import__("pysqlite3")
    sys.modules["sqlite3"] = sys.modules.pop("pysqlite3")
    import chromadb
    from chromadb.types import Where, WhereDocument
    from chromadb.api.types import validate_ids
    from chromadb.errors import InternalError, InvalidArgumentError
    from langchain_chroma import Chroma

DEFAULT_NUM_CANDIDATES = 50

# A read that meets an entry deleted while it runs may fail: in Chroma with an `InternalError` saying that it cannot
# find the entry's id, or in LangChain, which refuses to build a document of the text that Chroma hands back as None.
# The read is made again, at most this many times in all, before that error reaches the caller.
_READ_ATTEMPTS = 3
_MISSING_ID_MESSAGE = "Error finding id"

_T = TypeVar("_T")


class ChromaClientType(str, Enum):
    """Kinds of Chroma client.

    Attributes:
        MEMORY: In-memory data store.
        PERSISTENT: Data store persisted in a directory.
        HTTP: Client of a Chroma server.
    """

    MEMORY = "memory"
    PERSISTENT = "persistent"
    HTTP = "http"


class ChromaVectorDataStore(BaseVectorDataStore):
    """Vector data store whose chunks live in a Chroma collection.

    Attributes:
        store (Chroma): The LangChain Chroma store, holding the Chroma client and collection.
        collection_name (str): The name of the collection.
        num_candidates (int): The number of nearest entries every query asks the collection for.
    """

    def __init__(
        self,
        collection_name: str,
        embedding: BaseEMInvoker | Embeddings | None = None,
        client_type: ChromaClientType = ChromaClientType.MEMORY,
        persist_directory: str | None = None,
        host: str | None = None,
        port: int | None = None,
        num_candidates: int = DEFAULT_NUM_CANDIDATES,
        **kwargs: Any,
    ) -> None:
        """Initializes the Chroma vector data store.

        Args:
            collection_name (str): The name of the collection.
            embedding (BaseEMInvoker | Embeddings | None, optional): The embedding model. An invoker is adapted
                to a LangChain embedding model. Defaults to None.
            client_type (ChromaClientType, optional): The kind of Chroma client. Defaults to
                ChromaClientType.MEMORY.
            persist_directory (str | None, optional): The directory of the on-disk data store. Required for the
                `PERSISTENT` client type. Defaults to None.
            host (str | None, optional): The host of the Chroma server. Required for the `HTTP` client type.
                Defaults to None.
            port (int | None, optional): The port of the Chroma server. Required for the `HTTP` client type.
                Defaults to None.
            num_candidates (int, optional): The number of nearest entries every query asks for.
                Defaults to DEFAULT_NUM_CANDIDATES.
            **kwargs: The entry `client_settings`, a mapping of Chroma settings fields, configures the client;
                every other keyword goes to the LangChain Chroma store.

        Raises:
            TypeError: If `embedding` is neither a `BaseEMInvoker` nor an `Embeddings`.
            ValueError: If the client type is unknown or lacks the settings it needs.
        """
        if embedding and not isinstance(embedding, (BaseEMInvoker, Embeddings)):
            raise TypeError(
                "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, "
                f"got {type(embedding).__name__}"
            )
        if embedding and isinstance(embedding, BaseEMInvoker):
            embedding = embedding.to_langchain()

        client = self._create_client(client_type, persist_directory, host, port, kwargs)
        store = Chroma(client=client, collection_name=collection_name, embedding_function=embedding, **kwargs)

        self.store = store
        self.collection_name = collection_name
        self.num_candidates = num_candidates

    def _create_client(
        self,
        client_type: ChromaClientType,
        persist_directory: str | None,
        host: str | None,
        port: int | None,
        kwargs: dict[str, Any],
    ) -> Any:
        """Creates the Chroma client.

        Args:
            client_type (ChromaClientType): The kind of Chroma client.
            persist_directory (str | None): The directory of the on-disk data store.
            host (str | None): The host of the Chroma server.
            port (int | None): The port of the Chroma server.
            kwargs (dict[str, Any]): The constructor's extra keywords; the entry `client_settings` is taken out.

        Returns:
            The Chroma client.

        Raises:
            ValueError: If the client type is unknown or lacks the settings it needs.
        """
        client_settings = kwargs.pop("client_settings", {})

        if client_type == ChromaClientType.MEMORY:
            return chromadb.Client(settings=chromadb.Settings(**client_settings))
        if client_type == ChromaClientType.PERSISTENT:
            if not persist_directory:
                raise ValueError("The `persist_directory` param is required for `PERSISTENT` client type.")
            return chromadb.PersistentClient(path=persist_directory, settings=chromadb.Settings(**client_settings))
        if client_type == ChromaClientType.HTTP:
            if not host or not port:
                raise ValueError("The `host` and `port` params are required for `HTTP` client type.")
            return chromadb.HttpClient(host=host, port=port, settings=chromadb.Settings(**client_settings))
        raise ValueError(f"Unknown client type: {client_type}")

    async def query(
        self, query: str, top_k: int = DEFAULT_TOP_K, retrieval_params: dict[str, dict[str, str]] | None = None
    ) -> list[Chunk]:
        """Searches the collection for the chunks most similar to the query.

        The collection is asked for `num_candidates` entries and the first `top_k` of them are kept. Each
        chunk carries in its metadata, under "similarity_score", the distance Chroma reports for it (lower
        is closer). The search is the LangChain store's `asimilarity_search_with_score`. When it fails on an entry
        deleted while it runs (Chroma no longer finds the entry's id, or hands the entry back without its text,
        which LangChain refuses with a `ValidationError` on `page_content`), the same search is made again, a
        bounded number of times. An entry stored without a document (by another writer of the collection) fails
        every search, as LangChain's own search does.

        Args:
            query (str): The query string to execute.
            top_k (int, optional): The maximum number of results to return. Defaults to DEFAULT_TOP_K.
            retrieval_params (dict[str, dict[str, str]] | None, optional): Additional parameters for the query:
                "filter", a metadata filter, and "where_document", a document-content filter, both in Chroma's
                filter syntax. Defaults to None.

        Returns:
            list[Chunk]: A list of query results.
        """
        filter_ = None
        where_document = None
        if retrieval_params:
            filter_ = retrieval_params.get("filter")
            where_document = retrieval_params.get("where_document")

        store, k = self.store, self.num_candidates  # every attempt makes the same call
        results = await _read_again_on_deleted_entry(
            lambda: store.asimilarity_search_with_score(query, k=k, filter=filter_, where_document=where_document)
        )
        results = results[:top_k]

        chunks = []
        for document, score in results:
            document.metadata["similarity_score"] = score
            chunks.append(from_langchain(document))
        return chunks

    async def query_by_id(self, id: str | list[str]) -> list[Chunk]:  # noqa: A002
        """Retrieves chunks by their IDs.

        Ids that are not in the collection are left out of the result. A fetch that Chroma fails on an entry
        deleted meanwhile is made again, a bounded number of times.

        Args:
            id (str | list[str]): A single ID or a list of IDs to retrieve.

        Returns:
            list[Chunk]: A list of retrieved chunks.
        """
        ids = [id] if isinstance(id, str) else id
        collection = self.store._collection

        async def fetch() -> dict[str, Any]:
            # a blocking call, made on the event loop's thread
            return collection.get(ids=ids, include=["documents", "metadatas", "embeddings"])

        result = await _read_again_on_deleted_entry(fetch)
        metadatas = [metadata or {} for metadata in result["metadatas"]]
        return [
            Chunk(id=entry_id, content=document, metadata=metadata)
            for document, entry_id, metadata in zip(result["documents"], result["ids"], metadatas, strict=True)
        ]

    async def add_chunks(self, chunks: Chunk | list[Chunk], **kwargs) -> list[str]:
        """Adds a chunk or a list of chunks to the collection.

        A chunk whose id is already in the collection updates the stored entry (Chroma upserts it: the text
        and embedding are replaced, the metadata keys given are written over the stored ones and a stored key
        that the new metadata lacks keeps its value). To replace an entry whole, delete it first.

        The whole add is checked before anything is written: an `ids` keyword must be a list (or another
        iterable, but not one text) holding one id per chunk, and the ids written (those of `ids` when given,
        else the chunks' own; `ids=None` is not given, and a chunk without an id or an `ids` entry of None gets
        a new one) must be text, unique, encodable as UTF-8 and not empty, as Chroma demands of one call. An
        empty list adds nothing and gives an empty list.

        A list longer than the client's maximum batch size is written in consecutive batches of at most that
        many chunks, with the `ids` keyword cut along with them; a client that reports no maximum takes the
        whole list in one call. Batches are cut by count only: a Chroma server also refuses a request above
        its size limit ("Payload too large"), so a caller adding large texts makes smaller adds. Should a
        batch fail, the batches before it stay written, and so may part of the failing batch: chunks with
        metadata and chunks without are written in two calls.

        Args:
            chunks (Chunk | list[Chunk]): A single chunk or a list of chunks to index.
            **kwargs: Additional keyword arguments to pass to the method.

        Returns:
            list[str]: A list of unique identifiers (IDs) assigned to the added chunks.

        Raises:
            TypeError: If the `ids` keyword is one text.
            ValueError: If the `ids` keyword does not hold one id per chunk, or an id is not text.
            chromadb.errors.DuplicateIDError: If an id would be written twice.
            UnicodeEncodeError: If an id has no UTF-8 form (a lone surrogate).
            chromadb.errors.InvalidArgumentError: If an id is empty.
        """
        chunk_list = [chunks] if isinstance(chunks, Chunk) else chunks
        documents: list[Document] = [to_langchain(chunk) for chunk in chunk_list]
        ids = kwargs.pop("ids", None)
        if ids is not None:
            if isinstance(ids, str):
                # A text is iterable too, and would give one id per letter.
                raise TypeError(f"`ids` must be a list of ids, got {type(ids).__name__}")
            ids = kwargs["ids"] = list(ids)
            if len(ids) != len(documents):
                raise ValueError(
                    f"`ids` must hold one id per chunk: got {len(ids)} ids for {len(documents)} chunks"
                )
        if not documents:
            return []
        # The ids that reach Chroma: those given (LangChain gives a missing one a new UUID), else the documents'.
        # `ids=None` is left out of the call, so that LangChain takes the documents' ids and not new ones.
        if ids is not None:
            self._check_ids([id_ for id_ in ids if id_ is not None])
        else:
            self._check_ids([document.id for document in documents])

        batch_size = self.store._client.get_max_batch_size()
        if not isinstance(batch_size, int) or isinstance(batch_size, bool) or batch_size < 1:
            batch_size = len(documents)  # the client reports no maximum (an HTTP client without one says -1)
        if len(documents) <= batch_size:
            return await self.store.aadd_documents(documents=documents, **kwargs)

        added: list[str] = []
        for start in range(0, len(documents), batch_size):
            if ids is not None:
                kwargs["ids"] = ids[start : start + batch_size]
            added.extend(await self.store.aadd_documents(documents=documents[start : start + batch_size], **kwargs))
        return added

    @staticmethod
    def _check_ids(ids: list[str]) -> None:
        """Refuses the ids of one add as Chroma refuses them in one call, with the same error.

        Args:
            ids (list[str]): The ids that the add would write.

        Raises:
            ValueError: If an id is not text.
            chromadb.errors.DuplicateIDError: If an id appears more than once.
            UnicodeEncodeError: If an id has no UTF-8 form.
            chromadb.errors.InvalidArgumentError: If an id is empty.
        """
        if not ids:
            return
        try:
            validate_ids(ids)
        except Exception as error:
            # Chroma names the call after the reason; a caller sees the very error that one call would give.
            error.args = (f"{error} in upsert.",)
            raise
        # An id that has no UTF-8 form (a lone surrogate, as undecodable file names give) cannot be handed on:
        # the in-process clients fail on it with the encoder's own error.
        for id_ in ids:
            id_.encode("utf-8")
        # Chroma's own engine refuses an empty id after the checks above, in every kind of client and every call.
        if any(id_ == "" for id_ in ids):
            raise InvalidArgumentError("Empty ID, ID must have at least one character")

    async def delete_chunks(
        self,
        ids: list[str] | None = None,
        where: Where | None = None,
        where_document: WhereDocument | None = None,
    ) -> None:
        """Deletes chunks from the collection by ids or filters.

        The entries named by `ids`, or matching the `where` and `where_document` filters, are deleted.
        Chroma refuses a call that names none of the three, so nothing is deleted that was not asked for.

        Args:
            ids (list[str] | None, optional): The ids of the chunks to delete. Defaults to None.
            where (Where | None, optional): A metadata filter. Defaults to None.
            where_document (WhereDocument | None, optional): A document-content filter. Defaults to None.
        """
        await self.store.adelete(ids=ids, where=where, where_document=where_document)


def _met_a_deleted_entry(error: InternalError | ValidationError) -> bool:
    """Tells whether a read failed on an entry that a concurrent delete removed while the read ran.

    Args:
        error (InternalError | ValidationError): The read's error.

    Returns:
        bool: True for Chroma's "Error finding id", or for LangChain's refusal of a document whose text is None.
    """
    if isinstance(error, InternalError):
        return _MISSING_ID_MESSAGE in str(error)
    details = error.errors()
    return bool(details) and all(detail["loc"] == ("page_content",) and detail["input"] is None for detail in details)


async def _read_again_on_deleted_entry(read: Callable[[], Awaitable[_T]]) -> _T:
    """Makes a read of a collection, again when it meets an entry that a concurrent delete removed.

    Made again, the read no longer sees the entry. After `_READ_ATTEMPTS` failed reads, and at once for any other
    error, the error propagates unchanged.

    Args:
        read (Callable[[], Awaitable[_T]]): Makes the read, a call on the collection or the LangChain store.

    Returns:
        _T: What the read gives.
    """
    attempt = 1
    while True:
        try:
            return await read()
        except (InternalError, ValidationError) as error:
            if attempt >= _READ_ATTEMPTS or not _met_a_deleted_entry(error):
                raise
        attempt += 1
