"""Deprecated name of the Elasticsearch vector data store, kept importable for existing callers."""

from tovu_core.utils.imports import deprecated

from tovu_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore


@deprecated(
    deprecated_in="0.0.7",
    removed_in="0.1.0",
    current_version="0.0.7",
    details="ElasticsearchDataStore is deprecated and will be removed in a future release."
    "Use ElasticsearchVectorDataStore instead.",
)
class ElasticsearchDataStore(ElasticsearchVectorDataStore):
    """Deprecated alias of ElasticsearchVectorDataStore: use ElasticsearchVectorDataStore instead."""
