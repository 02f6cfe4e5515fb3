"""Defines a data store for interacting with SQLAlchemy.

This module will be deprecated in a future release. Use SQLAlchemySQLDataStore instead.
"""

from tovu_core.utils.imports import deprecated

from tovu_datastore.sql_data_store.sqlalchemy_sql_data_store import SQLAlchemySQLDataStore


@deprecated(
    deprecated_in="0.0.7",
    removed_in="0.1.0",
    current_version="0.0.7",
    details=(
        "SQLAlchemyDataStore is deprecated and will be removed in a future release."
        "Use SQLAlchemySQLDataStore instead."
    ),
)
class SQLAlchemyDataStore(SQLAlchemySQLDataStore):
    """A data store for interacting with SQLAlchemy.

    This class is a subclass of SQLAlchemySQLDataStore.
    It is deprecated and will be removed in a future release.
    Use SQLAlchemySQLDataStore instead.
    """
