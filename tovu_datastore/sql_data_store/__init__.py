"""Modules containing SQL data store implementations to be used in Gen AI applications."""

from tovu_datastore.sql_data_store.sqlalchemy_data_store import SQLAlchemyDataStore
from tovu_datastore.sql_data_store.sqlalchemy_sql_data_store import SQLAlchemySQLDataStore
from tovu_datastore.sql_data_store.types import QueryFilter, QueryOptions

__all__ = ["SQLAlchemyDataStore", "SQLAlchemySQLDataStore", "QueryFilter", "QueryOptions"]
