"""Utility modules for tovu-datastore."""

from tovu_datastore.utils.converter import from_langchain
from tovu_datastore.utils.ttl import convert_ttl_to_seconds

__all__ = ["from_langchain", "convert_ttl_to_seconds"]
