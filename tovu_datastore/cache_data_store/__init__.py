"""Modules containing cache data store implementations to be used in Gen AI applications."""

from tovu_datastore.cache_data_store.file_system_cache_data_store import FileSystemCacheDataStore
from tovu_datastore.cache_data_store.in_memory_cache_data_store import InMemoryCacheDataStore
from tovu_datastore.cache_data_store.redis_cache_data_store import RedisCacheDataStore

__all__ = ["FileSystemCacheDataStore", "InMemoryCacheDataStore", "RedisCacheDataStore"]
