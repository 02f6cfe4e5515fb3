"""Vector data store backed by an Elasticsearch index.

Similarity search and indexing go through LangChain's Elasticsearch vector store; delete by query and the
suggestion searches (autocomplete, autosuggest, shingles) use the Elasticsearch client that it holds.
"""

import asyncio
import uuid
from typing import Any

from tovu_core.schema import Chunk
from tovu_core.utils import LoggerManager
from tovu_core.utils.imports import check_optional_packages
from tovu_inference.em_invoker.em_invoker import BaseEMInvoker
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

from tovu_datastore.constants import DEFAULT_REQUEST_TIMEOUT, DEFAULT_TOP_K
from tovu_datastore.utils.converter import from_langchain, to_langchain
from tovu_datastore.vector_data_store.vector_data_store import BaseVectorDataStore

DEFAULT_FETCH_K = 50


class ElasticsearchVectorDataStore(BaseVectorDataStore):
    """Data store for interacting with Elasticsearch.

    This class provides methods for executing queries and retrieving documents
    from Elasticsearch. It relies on the LangChain's ElasticsearchStore for
    vector operations and the underlying Elasticsearch client management.

    Attributes:
        index_name (str): The name of the Elasticsearch index.
        store (ElasticsearchStore): The LangChain Elasticsearch vector store. Its `client` is the
            Elasticsearch client used for delete by query and the suggestion searches.
        logger (logging.Logger): The logger of the store, named after its class.
    """

    def __init__(
        self,
        index_name: str,
        embedding: BaseEMInvoker | Embeddings,
        connection: Any | None = None,
        url: str | None = None,
        cloud_id: str | None = None,
        user: str | None = None,
        api_key: str | None = None,
        password: str | None = None,
        vector_query_field: str = "vector",
        query_field: str = "text",
        distance_strategy: str | None = None,
        strategy: Any | None = None,
        request_timeout: int = DEFAULT_REQUEST_TIMEOUT,
    ) -> None:
        """Initializes an instance of the ElasticsearchVectorDataStore class.

        Args:
            index_name (str): The name of the Elasticsearch index.
            embedding (BaseEMInvoker | Embeddings): The embedding model used for texts and queries.
            connection (Any | None, optional): A ready Elasticsearch client. Defaults to None.
            url (str | None, optional): The URL of the Elasticsearch server. Defaults to None.
            cloud_id (str | None, optional): The cloud ID of the Elasticsearch cluster. Defaults to None.
            user (str | None, optional): The username for authentication. Defaults to None.
            api_key (str | None, optional): The API key for authentication. Defaults to None.
            password (str | None, optional): The password for authentication. Defaults to None.
            vector_query_field (str, optional): The field that holds the vectors. Defaults to "vector".
            query_field (str, optional): The field that holds the texts. Defaults to "text".
            distance_strategy (str | None, optional): The distance used to compare vectors when no `strategy`
                is given: "COSINE", "DOT_PRODUCT", "EUCLIDEAN_DISTANCE" or "MAX_INNER_PRODUCT", or the
                server's own similarity names ("cosine", "dot_product", "l2_norm", "max_inner_product"),
                in any letter case. A value with no dense-vector similarity (such as "JACCARD") is logged as
                a warning and the cosine similarity is used. Defaults to None (cosine).
            strategy (Any | None, optional): The retrieval strategy. Defaults to None, which uses a dense
                vector (kNN) strategy.
            request_timeout (int, optional): The request time-out in seconds. Defaults to
                DEFAULT_REQUEST_TIMEOUT.

        Raises:
            TypeError: If `embedding`, `connection` or `strategy` is of the wrong type.
        """
        if not isinstance(embedding, (BaseEMInvoker, Embeddings)):
            raise TypeError(
                "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, "
                f"got {type(embedding).__name__}"
            )
        if isinstance(embedding, BaseEMInvoker):
            embedding = embedding.to_langchain()

        check_optional_packages("langchain_elasticsearch", extras="elasticsearch")
        from elasticsearch import Elasticsearch
        from elasticsearch.helpers.vectorstore import DistanceMetric
        from elasticsearch.helpers.vectorstore import RetrievalStrategy as ClientRetrievalStrategy
        from langchain_elasticsearch.vectorstores import DenseVectorStrategy, ElasticsearchStore, RetrievalStrategy

        if connection and not isinstance(connection, Elasticsearch):
            raise TypeError(f"`connection` must be an instance of Elasticsearch, got {type(connection).__name__}")

        # The stock strategies of langchain_elasticsearch derive from the Elasticsearch client's own strategy
        # base, not from the LangChain class of the same name, so both are accepted.
        if strategy and not isinstance(strategy, (RetrievalStrategy, ClientRetrievalStrategy)):
            raise TypeError(f"`strategy` must be an instance of RetrievalStrategy, got {type(strategy).__name__}")

        if strategy is None:
            # The LangChain store reads `distance_strategy` only for its legacy strategies, so the distance is
            # set on the default dense-vector strategy here; it decides the index mapping and the kNN scores.
            metric = None
            if distance_strategy is not None:
                metric = _distance_metric(distance_strategy, DistanceMetric)
                if metric is None:
                    LoggerManager().get_logger(self.__class__.__name__).warning(
                        f"`distance_strategy` {distance_strategy!r} has no dense-vector similarity; "
                        "the index uses the cosine similarity."
                    )
            strategy = DenseVectorStrategy() if metric is None else DenseVectorStrategy(distance=metric)

        self.index_name = index_name
        self.store = ElasticsearchStore(
            index_name=index_name,
            embedding=embedding,
            es_connection=connection,
            es_url=url,
            es_cloud_id=cloud_id,
            es_user=user,
            es_api_key=api_key,
            es_password=password,
            vector_query_field=vector_query_field,
            query_field=query_field,
            distance_strategy=distance_strategy,
            strategy=strategy,
            es_params={"request_timeout": request_timeout},
        )
        self.logger = LoggerManager().get_logger(self.__class__.__name__)

    async def query(
        self, query: str, top_k: int = DEFAULT_TOP_K, retrieval_params: dict[str, Any] | None = None
    ) -> list[Chunk]:
        """Queries the Elasticsearch data store.

        Args:
            query (str): The query string.
            top_k (int, optional): The number of top results to retrieve. Defaults to DEFAULT_TOP_K.
            retrieval_params (dict[str, Any] | None, optional): Additional retrieval parameters:
                "size" (the number of results, in place of `top_k`), "fetch_k" (the number of kNN
                candidates, at least the number of results; 50 when absent), "filters" (a list of
                Elasticsearch filter clauses), "custom_query" (a function that rewrites the request body)
                and "doc_builder" (a function that builds a LangChain document from a search hit).
                Defaults to None.

        Returns:
            list[Chunk]: A list of Chunk objects representing the retrieved documents.
        """
        if not retrieval_params:
            retrieval_params = {}

        k = retrieval_params.get("size", top_k)
        fetch_k = retrieval_params.get("fetch_k", DEFAULT_FETCH_K)
        doc_builder = retrieval_params.get("doc_builder")
        if doc_builder is None:
            doc_builder = self._build_document

        documents = await self.store.asimilarity_search(
            query=query,
            k=k,
            filter=retrieval_params.get("filters"),
            fetch_k=max(k, fetch_k),
            custom_query=retrieval_params.get("custom_query"),
            doc_builder=doc_builder,
        )
        return [from_langchain(document) for document in documents]

    async def query_by_id(self, id_: str | list[str]) -> list[Chunk]:
        """Queries the data store by ID and returns a list of Chunk objects.

        Args:
            id_ (str | list[str]): The ID of the document to query.

        Returns:
            list[Chunk]: A list of Chunk objects representing the queried documents.

        Raises:
            NotImplementedError: Always: this store offers no fetch by ID.
        """
        raise NotImplementedError

    async def autocomplete(
        self,
        query: str,
        field: str,
        size: int = 20,
        fuzzy_tolerance: int = 1,
        min_prefix_length: int = 3,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """Provides suggestions based on a prefix query for autocompletion.

        Args:
            query (str): The prefix to complete.
            field (str): The completion field to search.
            size (int, optional): The maximum number of suggestions. Defaults to 20.
            fuzzy_tolerance (int, optional): The fuzziness allowed in the prefix. Defaults to 1.
            min_prefix_length (int, optional): The prefix length from which fuzzy matching applies.
                Defaults to 3.
            filter_query (dict[str, Any] | None, optional): The completion contexts to filter by.
                Defaults to None.

        Returns:
            list[str]: The suggested texts; an empty list when the search fails.
        """
        suggestion_name = f"{field}_suggestion"
        completion: dict[str, Any] = {
            "field": field,
            "fuzzy": {"fuzziness": fuzzy_tolerance, "min_length": min_prefix_length},
            "size": size,
            "skip_duplicates": True,
        }
        if filter_query:
            completion["contexts"] = filter_query
        body = {
            "_source": {"excludes": ["vector", "metadata"]},
            "suggest": {suggestion_name: {"prefix": query, "completion": completion}},
        }

        try:
            response = await asyncio.to_thread(self.store.client.search, body=body, index=self.index_name)
            options = response["suggest"][suggestion_name][0]["options"]
            return [option["text"] for option in options]
        except Exception as e:
            self.logger.error(f"Error during autocomplete: {e}")
            return []

    async def autosuggest(
        self,
        query: str,
        search_fields: list[str],
        autocomplete_field: str,
        size: int = 20,
        min_length: int = 3,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """Generates suggestions across multiple fields using a multi_match query.

        Args:
            query (str): The text typed so far.
            search_fields (list[str]): The fields to match the text against.
            autocomplete_field (str): The field whose distinct values are suggested.
            size (int, optional): The maximum number of suggestions. Defaults to 20.
            min_length (int, optional): The shortest query, without surrounding spaces, that is searched.
                Defaults to 3.
            filter_query (dict[str, Any] | None, optional): A query that the matching documents must also
                match. Defaults to None.

        Returns:
            list[str]: The suggested values; an empty list for a too short query or when the search fails.
        """
        if not query or len(query.strip()) < min_length:
            return []

        must: list[dict[str, Any]] = [
            {
                "bool": {
                    "must": {
                        "multi_match": {
                            "query": query,
                            "type": "bool_prefix",
                            "fields": search_fields,
                            "fuzzy_transpositions": True,
                        }
                    }
                }
            }
        ]
        if filter_query:
            must.append(filter_query)
        body = {
            "_source": {"excludes": ["vector", "metadata"]},
            "query": {"bool": {"must": must}},
            "aggs": {"unique_titles": {"terms": {"field": autocomplete_field, "size": size}}},
        }

        try:
            response = await asyncio.to_thread(self.store.client.search, body=body, index=self.index_name)
            buckets = response["aggregations"]["unique_titles"]["buckets"]
            return [bucket["key"] for bucket in buckets]
        except Exception as e:
            self.logger.error(f"Error during autosuggest: {e}")
            return []

    async def shingles(
        self,
        query: str,
        field: str,
        size: int = 20,
        min_length: int = 3,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """Searches using shingles for prefix and fuzzy matching.

        Args:
            query (str): The text typed so far.
            field (str): The field to match and highlight.
            size (int, optional): The number of documents searched for fragments. Defaults to 20.
            min_length (int, optional): The shortest query, without surrounding spaces, that is searched.
                Defaults to 3.
            filter_query (dict[str, Any] | None, optional): A query that the matching documents must also
                match. Defaults to None.

        Returns:
            list[str]: The distinct highlighted fragments, in no particular order; an empty list for a too
                short query or when the search fails.
        """
        if not query or len(query.strip()) < min_length:
            return []

        must: list[dict[str, Any]] = [
            {
                "bool": {
                    "should": [
                        {"prefix": {field: {"value": query}}},
                        {"match": {field: {"query": query, "fuzziness": "AUTO"}}},
                    ],
                    "minimum_should_match": 1,
                }
            }
        ]
        if filter_query:
            must.append(filter_query)
        body = {
            "size": size,
            "query": {"bool": {"must": must}},
            "highlight": {"fields": {field: {}}, "pre_tags": [""], "post_tags": [""]},
        }

        try:
            response = await asyncio.to_thread(self.store.client.search, body=body, index=self.index_name)
            fragments = set()
            for hit in response["hits"]["hits"]:
                fragments.update(hit["highlight"][field])
            return list(fragments)
        except Exception as e:
            self.logger.error(f"Error during shingles: {e}")
            return []

    async def add_chunks(self, chunk: Chunk | list[Chunk], **kwargs: Any) -> list[str]:
        """Adds a chunk or a list of chunks to the data store.

        Args:
            chunk (Chunk | list[Chunk]): A single chunk or a list of chunks to index.
            **kwargs (Any): Additional keyword arguments; not used.

        Returns:
            list[str]: The IDs of the added chunks.
        """
        chunks = [chunk] if isinstance(chunk, Chunk) else chunk
        documents = [to_langchain(item) for item in chunks]
        return await asyncio.to_thread(self.store.add_documents, documents)

    async def add_embeddings(
        self,
        text_embeddings: list[tuple[str, list[float]]],
        metadatas: list[dict] | None = None,
        ids: list[str] | None = None,
        **kwargs,
    ) -> list[str]:
        """Adds texts with precomputed embeddings to the data store.

        Args:
            text_embeddings (list[tuple[str, list[float]]]): Pairs of a text and its embedding.
            metadatas (list[dict] | None, optional): One metadata mapping per text. Defaults to None.
            ids (list[str] | None, optional): One ID per text; an ID of None is given a new one. Defaults to None,
                which makes new IDs, as does an empty list.
            **kwargs: Additional keyword arguments for the LangChain store's `add_embeddings`.

        Returns:
            list[str]: The IDs of the added texts; `[]` when no pair is given, without a request.

        Raises:
            TypeError: If `ids` is one text, before anything is written.
            ValueError: If `ids` does not hold one ID per text, or an ID is empty, before anything is written.
            BulkIndexError: If the server refuses a document. The documents written before it stay written.
        """
        if ids is not None:
            if isinstance(ids, str):
                # A text is iterable too, and would give one id per letter.
                raise TypeError(f"`ids` must be a list of ids, got {type(ids).__name__}")
            ids = list(ids)
        text_embeddings = list(text_embeddings)
        if not text_embeddings:  # LangChain's store cannot unpack an empty list
            return []
        if ids:  # an empty list, as None, makes new ids
            # With more ids than texts LangChain's store gives back ids it never wrote; with fewer it fails late.
            if len(ids) != len(text_embeddings):
                raise ValueError(
                    f"`ids` must hold one id per text: got {len(ids)} ids for {len(text_embeddings)} texts"
                )
            # The server refuses an empty `_id` item by item, after the other items of the request are written.
            if any(id_ == "" for id_ in ids):
                raise ValueError("Empty ID, ID must have at least one character")
            # An id left as None is given a new one here, so that the id returned is the one stored under.
            ids = [str(uuid.uuid4()) if id_ is None else id_ for id_ in ids]
        return await asyncio.to_thread(self.store.add_embeddings, text_embeddings, metadatas, ids, **kwargs)

    async def delete_chunks(self, query: dict[str, Any], **kwargs: Any) -> None:
        """Deletes every document of the index that an Elasticsearch query matches.

        No refresh is asked for by default, so the deleted documents stay searchable until the index next
        refreshes; `refresh=True` reaches the request and refreshes it at once.

        Args:
            query (dict[str, Any]): The Elasticsearch query, for example {"term": {"metadata.id": "doc123"}}.
            **kwargs (Any): Additional options for the client's `delete_by_query`, such as `refresh=True`.
        """
        body = {"query": query}
        await asyncio.to_thread(self.store.client.delete_by_query, index=self.index_name, body=body, **kwargs)

    def _build_document(self, hit: dict[str, Any]) -> Document:
        """Builds a LangChain document from a search hit, keeping the hit's `_id` as the document's ID."""
        source = hit["_source"]
        return Document(
            id=hit.get("_id"),
            page_content=source.get(self.store.query_field, ""),
            metadata=source.get("metadata", {}),
        )


# The server's own names of its dense-vector similarities, beside the names of the distance metrics.
_SIMILARITY_METRICS = {"L2_NORM": "EUCLIDEAN_DISTANCE"}


def _distance_metric(distance_strategy: Any, metrics: Any) -> Any:
    """Returns the member of the client's distance metrics that `distance_strategy` names, or none.

    Names are matched without regard to letter case; the server's similarity names ("cosine", "dot_product",
    "l2_norm", "max_inner_product") are accepted as well. A value that names no dense-vector similarity
    gives none.
    """
    name = getattr(distance_strategy, "value", distance_strategy)
    if not isinstance(name, str):
        return None
    name = name.upper()
    name = _SIMILARITY_METRICS.get(name, name)
    return metrics[name] if name in metrics.__members__ else None
