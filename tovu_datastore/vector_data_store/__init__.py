"""Vector data stores."""

from tovu_datastore.vector_data_store.elasticsearch_data_store import ElasticsearchDataStore
from tovu_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore

__all__ = ["ElasticsearchDataStore", "ElasticsearchVectorDataStore"]
