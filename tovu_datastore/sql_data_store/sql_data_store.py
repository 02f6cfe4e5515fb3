"""Defines an abstract base class to create a SQL data store."""

from abc import ABC, abstractmethod
from typing import Any

import pandas as pd

from tovu_datastore.sql_data_store.types import QueryFilter, QueryOptions


class BaseSQLDataStore(ABC):
    """Abstract base class for SQL data stores.

    `query` runs raw SQL text (complex queries, or queries that a language model wrote); `create`, `read`,
    `update` and `delete` work on records without SQL text, `read` serving simple queries described by a
    `QueryFilter` and a `QueryOptions`.
    """

    @abstractmethod
    async def query(self, query: str, params: dict[str, Any] | None = None) -> pd.DataFrame:
        """Executes raw SQL query.

        Meant for raw queries, complex queries and queries that a language model generated.

        Args:
            query (str): The SQL text to run.
            params (dict[str, Any] | None, optional): The values of the query's named parameters.
                Defaults to None.

        Returns:
            pd.DataFrame: The result rows.
        """
        raise NotImplementedError

    @abstractmethod
    def create(self, **kwargs: Any) -> None:
        """Create data using available information in kwargs.

        Args:
            **kwargs (Any): The information from which to create data.
        """
        raise NotImplementedError

    @abstractmethod
    def read(
        self, filters: QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> pd.DataFrame:
        """Read data from the data store using optional filters and options.

        Serves simple queries.

        Args:
            filters (QueryFilter | None, optional): The conditions the rows must meet. Defaults to None.
            options (QueryOptions | None, optional): The columns, ordering and limit. Defaults to None.
            **kwargs (Any): Additional information to support the read.

        Returns:
            pd.DataFrame: The result rows.
        """
        raise NotImplementedError

    @abstractmethod
    def update(self, update_values: dict[str, Any], filters: QueryFilter | None = None, **kwargs: Any) -> None:
        """Update data in the data store using optional filters and update values.

        Args:
            update_values (dict[str, Any]): The values to write, by column name.
            filters (QueryFilter | None, optional): The conditions the rows to update must meet.
                Defaults to None.
            **kwargs (Any): Additional information to support the update.
        """
        raise NotImplementedError

    @abstractmethod
    def delete(self, filters: QueryFilter | None = None, allow_delete_all: bool = False, **kwargs: Any) -> None:
        """Delete data in the data store using filters.

        Args:
            filters (QueryFilter | None, optional): The conditions the rows to delete must meet.
                Defaults to None.
            allow_delete_all (bool, optional): Whether deleting all data is permitted. Defaults to False.
            **kwargs (Any): Additional information to support the delete.
        """
        raise NotImplementedError
