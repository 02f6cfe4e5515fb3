"""Defines a data store for interacting with SQLAlchemy.

Every operation takes the calling thread's session from the store's session registry, runs its work inside
that session used as a context manager (leaving the block closes the session, which rolls back whatever was
not committed; over a pool that shares one connection between threads, operations take turns from taking the
session to closing it) and reports any failure by logging it once at error level and raising a `RuntimeError` whose
text is the operation's fixed message, ": " and the cause's text, chained to the cause. NumPy numbers handed to
an operation (condition values, update values, column values of created instances, query parameters), such as
those of the frames the store returns, are sent as the Python numbers and booleans they hold, and a missing
datetime there (`pd.NaT`, a NumPy `datetime64` NaT) as NULL; so is a NaN for a column of text or of whole numbers,
which is how a frame holds a missing value of such a column (not in query parameters, which name no column).
"""

from logging import Logger
from typing import Any, Sequence, Type

import pandas as pd
from tovu_core.utils import LoggerManager
import sqlalchemy
from sqlalchemy import Engine, desc, select, text
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.orm import DeclarativeBase, RelationshipProperty
from sqlalchemy.orm.exc import UnmappedColumnError
from sqlalchemy.orm.util import AliasedInsp
from sqlalchemy.sql.expression import ColumnElement, Label

from tovu_datastore.sql_data_store._connections import _commit, _one_operation_at_a_time, _uncommittable
from tovu_datastore.sql_data_store._joined_inheritance import (
    _delete_joined_rows,
    _inheritance_conditions,
    _joined_mapper,
    _refuse_values_of_other_tables,
    _row_tables,
)
from tovu_datastore.sql_data_store._values import (
    _plain_attribute_values,
    _plain_for,
    _plain_update_values,
    _plain_values,
)
from tovu_datastore.sql_data_store.adapter.sqlalchemy_adapter import _INITIALIZE_LOCK, SQLAlchemyAdapter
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

_DELETE_WITHOUT_FILTERS_MSG = "Delete operation requires filters to prevent accidental deletion of all records"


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
        attribute = getattr(model_class, key)
        expression = attribute == _plain_for(value, getattr(attribute, "type", None))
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


def _read_attribute(model_class: Type[DeclarativeBase], name: str, role: str) -> Any:
    """The model's attribute `name` for a read's columns or ordering (`role` says which, for the message).

    Raises:
        ValueError: If the name is a relationship: selecting it would add the related table to the FROM
            clause without a join (a row for every pair of rows), and ordering by it compares the two tables.
        AttributeError: If the model class has no attribute of that name.
    """
    attribute = getattr(model_class, name)
    if isinstance(getattr(attribute, "property", None), RelationshipProperty):
        raise ValueError(f"{role} {name!r} names a relationship, not a mapped column, of {model_class.__name__}")
    return attribute


def _named_reader(model_class: Type[DeclarativeBase], name: str, column_attribute: Any) -> Any | None:
    """The model's hybrid property or synonym `name` when it reads the very column that `column_attribute`, the
    mapper's attribute for that column, reads; otherwise None."""
    try:
        named = getattr(model_class, name)
        expression = named.expression
    except Exception:  # a hybrid without a SQL expression reads no column
        return None
    while isinstance(expression, Label):  # an expression labelled, as the column's name or otherwise
        expression = expression.element
    if isinstance(expression, ColumnElement) and expression.compare(column_attribute.expression):
        return named
    return None


def _aliased_column(alias: Any, column: ColumnElement) -> ColumnElement:
    """The column of an aliased class's selectable that stands for `column` of the class's table, under the
    table column's name (a subquery of a joined subclass's tables names its columns after table and column)."""
    aliased_column = alias.corresponding_column(column)
    if aliased_column is None:
        raise AttributeError(f"{alias} has no column standing for {column}")
    return aliased_column if aliased_column.name == column.name else aliased_column.label(column.name)


def _table_column_attributes(model_class: Type[DeclarativeBase]) -> list[Any]:
    """The model's attribute for every column of its table, in table order.

    For a class of joined-table inheritance, whose rows lie in several tables, the columns are those of each of
    its tables in turn, the base table's first. A column that the mapper maps together with an earlier one
    (the key, which every table of the hierarchy holds) is read once, under its attribute's name.

    Each column is read through the attribute that the mapper maps to it. An attribute named as the column
    takes its place only when it reads that very column: a hybrid property or a synonym of the column's name
    over a differently named attribute. Any other attribute of that name is not the column's: the declarative
    base's `metadata` or `registry`, a query property, a relationship beside a foreign-key column of its name,
    or the attribute of another column. A column the mapper does not map (a sibling's column of a single-table
    hierarchy, an excluded property) is read from the table as the statement selects it: for an aliased class,
    from the alias, so that the statement reads each row once.
    """
    inspection = sqlalchemy.inspect(model_class, raiseerr=False)
    # `mapper` of the inspection is the class's mapper, also for an aliased class.
    mapper = getattr(inspection, "mapper", None)
    if mapper is None:
        return [getattr(model_class, column.name) for column in model_class.__table__.columns]
    tables = _row_tables(mapper)
    columns = model_class.__table__.columns if len(tables) < 2 else [c for table in tables for c in table.columns]
    selectable = inspection.selectable if isinstance(inspection, AliasedInsp) else None
    descriptors = mapper.all_orm_descriptors
    attributes = []
    read_properties = set()
    for column in columns:
        try:
            prop = mapper.get_property_by_column(column)
        except UnmappedColumnError:
            attributes.append(column if selectable is None else _aliased_column(selectable, column))
            continue
        if prop in read_properties:
            continue
        read_properties.add(prop)
        key = prop.key
        attribute = getattr(model_class, key)
        if key != column.name and column.name in descriptors:
            named = _named_reader(model_class, column.name, attribute)
            attribute = attribute if named is None else named
        attributes.append(attribute)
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
        with _INITIALIZE_LOCK:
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

        The text is one statement that returns rows: a text of several statements is refused before any of it
        runs, and a statement that returns none (DDL, INSERT or UPDATE without RETURNING) runs, is rolled back
        and fails with "This result object does not return rows". The rows of INSERT ... RETURNING come back,
        the changes they show do not stay. What the database does not roll back does stay: on PostgreSQL
        (psycopg 3.1 to 3.3) a sequence's position, session advisory locks and prepared statements; on SQLite a
        PRAGMA's setting, except that a connection to a database file is then replaced, unless a pool that
        shares one connection between threads (StaticPool) holds it: that connection is kept. The guard needs a
        connection that keeps its own transaction: AUTOCOMMIT isolation or a SQLite connection opened with
        autocommit=True can let changes stay. An engine whose pool shares one connection between threads serves
        one operation at a time: the others wait until it has closed its session. The guard is no permission
        check: SQL from an untrusted source, such as SQL a language model wrote, belongs on a connection that
        may only read: on PostgreSQL one whose database role may only read; on SQLite a database opened
        read-only (a `mode=ro` URI, "sqlite:///file:app.db?mode=ro&uri=true") or a database file (under any
        pool but a StaticPool) on whose connections `PRAGMA query_only = 1` runs as each opens (an engine
        "connect" event), which a query that turns it off cannot keep off, as the connection is then replaced.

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
            with _one_operation_at_a_time(self.db), self.db() as session, _uncommittable(session, query):
                result = session.execute(statement, _plain_values(params or {}))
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
            with _one_operation_at_a_time(self.db), self.db() as session:
                session.add_all(models)
                with _plain_attribute_values(session):
                    _commit(session)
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
                every column in table order (for a class of joined-table inheritance, the columns of each of its
                tables, the base table's first and the shared key once), no ordering, no limit. A relationship
                named in `columns` or as `order_by` is refused before anything is sent.

        Returns:
            pd.DataFrame: The rows read, under the labels of the selected columns.

        Raises:
            RuntimeError: If the read fails.
            RuntimeError: If an unexpected error occurs.
        """
        try:
            with _one_operation_at_a_time(self.db), self.db() as session:
                options = options or QueryOptions()
                if options.columns:
                    attributes = [_read_attribute(model_class, name, "Column") for name in options.columns]
                else:
                    attributes = _table_column_attributes(model_class)
                statement = select(*attributes)

                if filters:
                    statement = statement.where(*_column_conditions(model_class, filters.conditions))

                if options.order_by:
                    order_attribute = _read_attribute(model_class, options.order_by, "Ordering column")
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
        For a class of joined-table inheritance the statement joins the class's tables by the mapper's inheritance
        conditions, so that it changes the rows that loading the class's instances with the filters gives; a
        value for an attribute kept in another table of the class (or for the key, which each of its tables holds)
        is refused before anything is written where the database cannot set it in the same statement.

        Args:
            model_class (Type[DeclarativeBase]): The mapped class whose rows to update.
            update_values (dict[str, Any]): The values to write, by the model's attribute name (`class_` for an
                attribute `class_` over a column "class"). With the default `synchronize_session`, a key that
                names no attribute, such as the column's own name, fails with SQLAlchemy's "Attribute name not
                found, can't be synchronized back to objects".
            filters (QueryFilter | None, optional): Equality conditions, all of which a row must meet to be
                updated. Defaults to None.
            **kwargs (Any): Additional keyword arguments to support the update method.

        Raises:
            RuntimeError: If the update fails.
            RuntimeError: If an unexpected error occurs.
        """
        try:
            update_values = _plain_update_values(model_class, update_values)
            conditions = _filter_conditions(model_class, filters)
            with _one_operation_at_a_time(self.db), self.db() as session:
                query = session.query(model_class)
                for condition in conditions:
                    query = query.filter(condition)
                joined = _joined_mapper(model_class)
                if joined is not None:
                    _refuse_values_of_other_tables(joined, update_values, session)
                    for condition in _inheritance_conditions(joined):
                        query = query.filter(condition)
                query.update(update_values, **kwargs)
                _commit(session)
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
        unless `allow_delete_all` is true. For a class whose rows lie in several tables (joined-table
        inheritance, or a base class with subclasses of their own tables) the keys of the rows that loading the
        class's instances with the filters gives are read first, in the transaction that deletes them, which no
        other transaction can change them in meanwhile (the rows are locked; on SQLite the transaction is begun
        as a write transaction, which waits for another connection's write up to the busy time-out); then each
        table's parts go in one statement, the most derived table first, the base table's through the bulk
        delete that takes the extra keywords. The keys of more than 500 rows are written into the statements as
        literals; keys whose literal would not be the value stored (bytes, intervals, values of a type of the host's
        own, text holding a NUL character) go through a temporary table instead, which the bulk delete's "evaluate"
        synchronisation cannot read (the default falls back to "fetch"; "evaluate" asked for fails).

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
            # A value that is no filter is refused as such, whether or not deleting every row is allowed.
            conditions = _filter_conditions(model_class, filters)
            if not allow_delete_all and not conditions:
                raise ValueError(_DELETE_WITHOUT_FILTERS_MSG)
            with _one_operation_at_a_time(self.db), self.db() as session:
                joined = _joined_mapper(model_class)
                if joined is not None:
                    _delete_joined_rows(session, joined, conditions, kwargs)
                else:
                    query = session.query(model_class)
                    for condition in conditions:
                        query = query.filter(condition)
                    query.delete(**kwargs)
                _commit(session)
        except Exception as error:
            raise _failure(self.logger, DELETE_ERROR_MSG, error) from error
