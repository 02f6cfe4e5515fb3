"""Defines a data store for interacting with SQLAlchemy.

Every operation takes the calling thread's session from the store's session registry, runs its work inside
that session used as a context manager (leaving the block closes the session, which rolls back whatever was
not committed) and reports any failure by logging it once at error level and raising a `RuntimeError` whose
text is the operation's fixed message, ": " and the cause's text, chained to the cause.
"""

from logging import Logger
from typing import Any, Sequence, Type

import pandas as pd
from tovu_core.utils import LoggerManager
import sqlalchemy
from sqlalchemy import Engine, desc, select, text
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.orm import DeclarativeBase
from sqlalchemy.orm.exc import UnmappedColumnError
from sqlalchemy.sql.expression import ColumnElement

from tovu_datastore.sql_data_store.adapter.sqlalchemy_adapter import INITIALIZE_LOCK, SQLAlchemyAdapter
from tovu_datastore.sql_data_store.constants import (
    CREATE_ERROR_MSG,
    DELETE_ERROR_MSG,
    QUERY_ERROR_MSG,
    READ_ERROR_MSG,
    UNEXPECTED_ERROR_MSG,
    UPDATE_ERROR_MSG,
)
from tovu_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from tovu_datastore.sql_data_store.types import QueryFilter, QueryOptions

DELETE_WITHOUT_FILTERS_MSG = "Delete operation requires filters to prevent accidental deletion of all records"


def _failure(logger: Logger, operation_message: str, error: Exception) -> RuntimeError:
    """Log a failed operation once at error level and return the `RuntimeError` to raise from its cause.

    SQLAlchemy's own errors are reported under `operation_message`, every other error under
    `UNEXPECTED_ERROR_MSG`; the message goes on with ": " and the error's text.
    """
    head = operation_message if isinstance(error, SQLAlchemyError) else UNEXPECTED_ERROR_MSG
    message = f"{head}: {error}"
    logger.error(message)
    return RuntimeError(message)


def _to_frame(rows: Sequence[Any], labels: Sequence[str]) -> pd.DataFrame:
    """Build the data frame of fetched rows under the result's column labels.

    The frame is assembled column by column, which gives the same frame as ``pd.DataFrame(data=rows,
    columns=labels)`` (types and missing values included) several times faster for large results.
    """
    labels = list(labels)
    if not rows or not labels:
        return pd.DataFrame(data=rows, columns=labels)
    frame = pd.DataFrame(dict(enumerate(zip(*rows))))
    frame.columns = labels  # set afterwards so that repeated labels stay separate columns
    return frame


def _column_conditions(model_class: Type[DeclarativeBase], conditions: dict[str, Any]) -> list[ColumnElement]:
    """Turn conditions into equality expressions on the model's columns, in the mapping's order.

    Args:
        model_class (Type[DeclarativeBase]): The mapped class whose attributes the condition keys name.
        conditions (dict[str, Any]): The value each named column must hold.

    Returns:
        list[ColumnElement]: One equality expression per condition.

    Raises:
        ValueError: If a condition key names something other than a mapped column (such as `__tablename__`),
            whose comparison would be a constant true or false instead of a condition on the rows.
        AttributeError: If the model class has no attribute of a condition key's name.
    """
    expressions = []
    for key, value in conditions.items():
        expression = getattr(model_class, key) == value
        if not isinstance(expression, ColumnElement):
            raise ValueError(f"Filter condition {key!r} does not name a mapped column of {model_class.__name__}")
        expressions.append(expression)
    return expressions


def _filter_conditions(model_class: Type[DeclarativeBase], filters: QueryFilter | None) -> list[ColumnElement]:
    """The conditions of an update's or a delete's filter; None means no condition.

    Raises:
        TypeError: If `filters` is given but carries no `conditions` (a plain dict, for instance); treating it
            as "no filter" would widen an update or a delete to every row.
        ValueError: If a condition key names something other than a mapped column.
        AttributeError: If the model class has no attribute of a condition key's name.
    """
    if filters is None:
        return []
    if not hasattr(filters, "conditions"):
        raise TypeError(f"filters must be a QueryFilter, not {type(filters).__name__}")
    return _column_conditions(model_class, filters.conditions)


def _table_column_attributes(model_class: Type[DeclarativeBase]) -> list[Any]:
    """The model's attribute for every column of its table, in table order.

    A column is found through the mapper, so an attribute whose name differs from its column's database name
    is found as well; a column the mapper does not know is looked up by its name.
    """
    columns = model_class.__table__.columns
    mapper = sqlalchemy.inspect(model_class, raiseerr=False)
    attributes = []
    for column in columns:
        name = column.name
        if mapper is not None:
            try:
                name = mapper.get_property_by_column(column).key
            except UnmappedColumnError:
                pass
        attributes.append(getattr(model_class, name))
    return attributes


class SQLAlchemySQLDataStore(BaseSQLDataStore):
    """Data store for interacting with SQLAlchemy.

    This class provides methods to interact with a SQL database using SQLAlchemy.

    Attributes:
        db (orm.scoped_session): The session registry this store was built with; called with no arguments it
            returns the calling thread's session.
        logger (Logger): The logger through which failures are reported.
    """

    def __init__(
        self,
        engine_or_url: Engine | str,
        pool_size: int = 50,
        max_overflow: int = 50,
        autoflush: bool = True,
    ):
        """Initialize the SQLAlchemy data store.

        Initialises the process-wide `SQLAlchemyAdapter` with the engine or URL and keeps the session registry
        that this initialisation made, whatever later initialisations do to the adapter.

        Args:
            engine_or_url (Engine | str): SQLAlchemy engine object or database URL.
            pool_size (int, optional): The size of the database connections to be maintained. Defaults to 50.
            max_overflow (int, optional): The maximum overflow size of the pool. Defaults to 50.
            autoflush (bool, optional): If True, all changes to the database are flushed immediately.
                Defaults to True.

        Raises:
            ValueError: If the database adapter is not initialized.
        """
        adapter = SQLAlchemyAdapter()
        # Hold the lock from initialisation to the copy of the registry, so that a store built at the same
        # time in another thread cannot slip its own registry in between.
        with INITIALIZE_LOCK:
            adapter.initialize(
                engine_or_url=engine_or_url,
                pool_size=pool_size,
                max_overflow=max_overflow,
                autoflush=autoflush,
            )
            if adapter.db is None:
                raise ValueError("SQL database adapter is not initialized.")
            self.db = adapter.db
        self.logger = LoggerManager().get_logger(self.__class__.__name__)

    async def query(self, query: str, params: dict[str, Any] | None = None) -> pd.DataFrame:
        """Executes raw SQL queries.

        For complex queries, for tables without mapped classes, for SQL that a language model generated and
        for whatever `read` cannot express. Pass values through `params` (written `:name` in the text) rather
        than pasting them into the text, which would expose the statement to SQL injection. The statement runs
        to completion on the awaiting thread, and nothing it changes is committed.

        Args:
            query (str): The SQL text to run.
            params (dict[str, Any] | None, optional): The values of the named parameters. Defaults to None.

        Returns:
            pd.DataFrame: Every result row, under the statement's column labels.

        Raises:
            RuntimeError: If the query fails.
            RuntimeError: If an unexpected error occurs.
        """
        try:
            statement = text(query)
            with self.db() as session:
                result = session.execute(statement, params or {})
                rows = result.fetchall()
                frame = _to_frame(rows, result.keys())
            return frame
        except Exception as error:
            raise _failure(self.logger, QUERY_ERROR_MSG, error) from error

    def create(self, model: DeclarativeBase | list[DeclarativeBase]) -> None:
        """Inserts data into the database using SQLAlchemy ORM.

        Args:
            model (DeclarativeBase | list[DeclarativeBase]): One instance of a mapped class, or a list of them,
                inserted and committed in one transaction.

        Raises:
            RuntimeError: If the creation fails.
            RuntimeError: If an unexpected error occurs.
        """
        models = model if isinstance(model, list) else [model]
        try:
            with self.db() as session:
                session.add_all(models)
                session.commit()
        except Exception as error:
            raise _failure(self.logger, CREATE_ERROR_MSG, error) from error

    def read(
        self,
        model_class: Type[DeclarativeBase],
        filters: QueryFilter | None = None,
        options: QueryOptions | None = None,
    ) -> pd.DataFrame:
        """Reads data from the database using SQLAlchemy ORM with a structured, type-safe interface.

        Args:
            model_class (Type[DeclarativeBase]): The mapped class to read.
            filters (QueryFilter | None, optional): Equality conditions, all of which a row must meet.
                Defaults to None.
            options (QueryOptions | None, optional): The columns, ordering and row limit. Defaults to None:
                every column in table order, no ordering, no limit.

        Returns:
            pd.DataFrame: The rows read, under the labels of the selected columns.

        Raises:
            RuntimeError: If the read fails.
            RuntimeError: If an unexpected error occurs.
        """
        try:
            with self.db() as session:
                options = options or QueryOptions()
                if options.columns:
                    attributes = [getattr(model_class, name) for name in options.columns]
                else:
                    attributes = _table_column_attributes(model_class)
                statement = select(*attributes)

                if filters:
                    statement = statement.where(*_column_conditions(model_class, filters.conditions))

                if options.order_by:
                    order_attribute = getattr(model_class, options.order_by)
                    statement = statement.order_by(desc(order_attribute) if options.order_desc else order_attribute)

                if options.limit:
                    statement = statement.limit(options.limit)

                result = session.execute(statement)
                rows = result.fetchall()
                frame = _to_frame(rows, result.keys())
            return frame
        except Exception as error:
            raise _failure(self.logger, READ_ERROR_MSG, error) from error

    def update(
        self,
        model_class: Type[DeclarativeBase],
        update_values: dict[str, Any],
        filters: QueryFilter | None = None,
        **kwargs: Any,
    ) -> None:
        """Updates data in the database using SQLAlchemy ORM.

        All matching rows are changed in one statement. Without filters every row of the table is updated.

        Args:
            model_class (Type[DeclarativeBase]): The mapped class whose rows to update.
            update_values (dict[str, Any]): The values to write, by column name.
            filters (QueryFilter | None, optional): Equality conditions, all of which a row must meet to be
                updated. Defaults to None.
            **kwargs (Any): Additional keyword arguments to support the update method.

        Raises:
            RuntimeError: If the update fails.
            RuntimeError: If an unexpected error occurs.
        """
        try:
            conditions = _filter_conditions(model_class, filters)
            with self.db() as session:
                query = session.query(model_class)
                for condition in conditions:
                    query = query.filter(condition)
                query.update(update_values, **kwargs)
                session.commit()
        except Exception as error:
            raise _failure(self.logger, UPDATE_ERROR_MSG, error) from error

    def delete(
        self,
        model_class: Type[DeclarativeBase],
        filters: QueryFilter | None = None,
        allow_delete_all: bool = False,
        **kwargs: Any,
    ) -> None:
        """Deletes data from the database using SQLAlchemy ORM.

        All matching rows are removed in one statement. Filters with at least one condition are required
        unless `allow_delete_all` is true.

        Args:
            model_class (Type[DeclarativeBase]): The mapped class whose rows to delete.
            filters (QueryFilter | None, optional): Equality conditions, all of which a row must meet to be
                deleted. Defaults to None.
            allow_delete_all (bool, optional): Permits deleting every row when no filters are given.
                Defaults to False.
            **kwargs (Any): Additional keyword arguments to support the delete method.

        Raises:
            RuntimeError: If the deletion fails.
            RuntimeError: If an unexpected error occurs, the refusal of a delete without filters included.
        """
        try:
            if not allow_delete_all and (
                not filters or not hasattr(filters, "conditions") or not filters.conditions
            ):
                raise ValueError(DELETE_WITHOUT_FILTERS_MSG)
            conditions = _filter_conditions(model_class, filters)
            with self.db() as session:
                query = session.query(model_class)
                for condition in conditions:
                    query = query.filter(condition)
                query.delete(**kwargs)
                session.commit()
        except Exception as error:
            raise _failure(self.logger, DELETE_ERROR_MSG, error) from error
