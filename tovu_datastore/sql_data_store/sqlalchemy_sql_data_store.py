"""Defines a data store for interacting with SQLAlchemy.

Every operation takes the calling thread's session from the store's session registry, runs its work inside
that session used as a context manager (leaving the block closes the session, which rolls back whatever was
not committed; over a pool that shares one connection between threads, operations take turns from taking the
session to closing it) and reports any failure by logging it once at error level and raising a `RuntimeError` whose
text is the operation's fixed message, ": " and the cause's text, chained to the cause. NumPy numbers handed to
an operation (condition values, update values, column values of created instances, query parameters), such as
those of the frames the store returns, are sent as the Python numbers and booleans they hold, and a missing
datetime there (`pd.NaT`, a NumPy `datetime64` NaT) as NULL.
"""

import inspect
import threading
import uuid
from contextlib import AbstractContextManager, contextmanager, nullcontext
from functools import cache
from logging import Logger
from typing import Any, Iterator, Mapping, Sequence, Type
from weakref import WeakKeyDictionary

import numpy as np
import pandas as pd
from tovu_core.utils import LoggerManager
import sqlalchemy
from sqlalchemy import Connection, Engine, Select, desc, select, text, tuple_
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.orm import (
    ColumnProperty,
    DeclarativeBase,
    Mapper,
    MapperProperty,
    RelationshipProperty,
    Session,
    SynonymProperty,
)
from sqlalchemy.orm.exc import UnmappedColumnError
from sqlalchemy.orm.util import AliasedInsp
from sqlalchemy.pool import StaticPool
from sqlalchemy.sql.expression import BindParameter, ClauseElement, ColumnElement, Label
from sqlalchemy.sql.visitors import cloned_traverse, iterate, replacement_traverse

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


def _plain(value: Any) -> Any:
    """A NumPy number or boolean as the Python number or bool it holds, a missing datetime (`pd.NaT`, a NumPy
    `datetime64` NaT) as None, a SQL expression with such values that it binds made so; any other value as it is.

    The numbers of a frame that `read` or `query` returns are NumPy scalars. SQLite's driver binds a NumPy
    integer or boolean (and a NumPy array of no dimensions) as the bytes of its buffer, a BLOB that equals no
    number: such a value handed back in a condition would match nothing, and be stored as bytes. The value
    held is sent instead, as PostgreSQL's driver does for these values already. NaN stays NaN.

    A missing datetime of a frame is `pd.NaT`, which passes for a datetime: PostgreSQL's driver writes it as a
    time past the year 10,000 (which no read of the table can then load), SQLite's fails on it. It is sent as
    NULL, which it stands for, and which a condition compares with IS NULL.
    """
    if _is_missing_datetime(value):
        return None
    if _is_numpy_number(value):
        return value.item()
    if isinstance(value, ClauseElement):
        return _plain_expression(value)
    return value


def _is_numpy_number(value: Any) -> bool:
    """Whether the value is a NumPy number or boolean (or a NumPy array of no dimensions that holds one)."""
    if isinstance(value, (np.number, np.bool_)):
        return True
    return isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biufc"


def _is_missing_datetime(value: Any) -> bool:
    """Whether the value is `pd.NaT` or a NumPy `datetime64` NaT (or a NumPy array of no dimensions that holds
    one)."""
    if value is pd.NaT:
        return True
    if isinstance(value, np.datetime64) or (isinstance(value, np.ndarray) and value.ndim == 0):
        return value.dtype.kind == "M" and bool(np.isnat(value))
    return False


def _needs_plain(value: Any) -> bool:
    """Whether `_plain` sends the value as another: a NumPy number or a missing datetime."""
    return _is_numpy_number(value) or _is_missing_datetime(value)


def _plain_expression(expression: ClauseElement) -> ClauseElement:
    """A SQL expression (an update value such as `Item.qty + step`) with each NumPy number or missing datetime
    that it binds made plain, in a copy; the very expression given when it binds none."""
    binds = (element for element in iterate(expression) if isinstance(element, BindParameter))
    if not any(_needs_plain(bind.value) for bind in binds):
        return expression

    def make_plain(bind: BindParameter) -> None:
        if _needs_plain(bind.value):
            bind.value = _plain(bind.value)

    return cloned_traverse(expression, {}, {"bindparam": make_plain})


def _plain_values(values: Any) -> Any:
    """`values` (a mapping, or a list of pairs, of values by name) with every value made plain by `_plain`; the
    very object given when nothing needs it, or when it is neither."""
    if isinstance(values, Mapping):
        plain = {key: _plain(value) for key, value in values.items()}
        changed = any(plain[key] is not value for key, value in values.items())
    elif isinstance(values, (list, tuple)) and all(isinstance(pair, tuple) and len(pair) == 2 for pair in values):
        plain = [(key, _plain(value)) for key, value in values]
        changed = any(new is not old for (_, new), (_, old) in zip(plain, values))
    else:
        return values
    return plain if changed else values


@contextmanager
def _plain_attribute_values(session: Session) -> Iterator[None]:
    """Have the session's instances send the values of their mapped columns through `_plain` in the block.

    Each such value is replaced in the instance's own state, where the ORM reads what it writes, without
    attribute events (no validator or listener of the host's runs). When the block is left, each value is put
    back where the instance still holds the replacement: a committed instance's attributes are expired by
    then, and a failed one keeps what it was given.
    """
    replaced = []
    for instance in session:  # the instances added, and those that their relationships cascade to
        state = sqlalchemy.inspect(instance)
        for attribute in state.mapper.column_attrs:
            value = state.dict.get(attribute.key)
            plain = _plain(value)
            if plain is not value:
                state.dict[attribute.key] = plain
                replaced.append((state, attribute.key, value, plain))
    try:
        yield
    finally:
        for state, key, value, plain in replaced:
            if key in state.dict and state.dict[key] is plain:
                state.dict[key] = value


def _commit(session: Session) -> None:
    """Commit the session's transaction, leaving none open on the connection when SQLite refuses the COMMIT.

    SQLite refuses a COMMIT with "database is locked" when another connection's read holds the database past
    the busy time-out, and keeps the transaction open, with its changes and its lock. SQLAlchemy takes the
    transaction for ended all the same and hands the connection back to its pool without a rollback: every
    other connection would find the database locked, and the connection's next user would commit the changes
    of the operation that reported the failure. The transaction is rolled back on the driver's connection
    before the failure goes on.
    """
    if session.get_transaction() is None or session.get_bind().dialect.name != "sqlite":
        # Nothing to write (an empty create takes no connection), or a database that ends a refused COMMIT's
        # transaction itself.
        session.commit()
        return
    dbapi_connection = session.connection().connection.dbapi_connection
    try:
        session.commit()
    except BaseException:
        try:
            if dbapi_connection.in_transaction:
                dbapi_connection.rollback()
        except Exception:  # a connection closed by the failure holds no transaction; the failure is reported
            pass
        raise


def _driver_commits_each_statement(dbapi_connection: Any) -> bool:
    """Whether a SQLite connection was opened with the driver's own autocommit on (Python 3.12's
    `autocommit=True`), under which its commit and rollback do nothing: a transaction begun on it by a statement
    of our own would stay open on the pooled connection, to be committed by its next user."""
    return getattr(dbapi_connection, "autocommit", None) is True


def _begin_write_transaction(session: Session) -> None:
    """On SQLite, begin the session's transaction as a write transaction (BEGIN IMMEDIATE) before what it reads.

    SQLite's driver begins a transaction only at the first INSERT, UPDATE or DELETE, so that what the operation
    reads before it is read outside any transaction, and another connection may commit a change between that read
    and the write that relies on it. Begun at once as a write transaction, it keeps every other connection's write
    out until it ends; the BEGIN waits for a write under way elsewhere up to the busy time-out, as every write
    does, then fails with "database is locked". A transaction already open on the connection (one begun at each
    checkout by an engine event of the host's) is kept: the read it holds makes SQLite refuse a write that
    another connection committed after it. Other databases, and a connection that commits each statement by
    itself, are left as they are.
    """
    connection = session.connection()
    if connection.dialect.name != "sqlite":
        return
    dbapi_connection = connection.connection.dbapi_connection
    if not _driver_commits_each_statement(dbapi_connection) and not dbapi_connection.in_transaction:
        connection.exec_driver_sql("BEGIN IMMEDIATE")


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
        expression = getattr(model_class, key) == _plain(value)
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


def _row_tables(mapper: Mapper) -> list[Any]:
    """The tables that hold a part of each row of the mapper's class, the base table first.

    A plain class, a class of single-table inheritance and a class of concrete inheritance have one table; a
    class of joined-table inheritance has its own table and those of the classes it inherits from.
    """
    tables: list[Any] = []
    for level in mapper.iterate_to_root():
        if not any(level.local_table is table for table in tables):
            tables.insert(0, level.local_table)
        if level.concrete:
            break
    return tables


def _joined_mapper(model_class: Any) -> Mapper | None:
    """The mapper of a mapped class (not an alias) some of whose rows lie in more than one table: a class of
    joined-table inheritance, or a base class with subclasses of their own tables; None for any other class."""
    mapper = sqlalchemy.inspect(model_class, raiseerr=False)
    if not isinstance(mapper, Mapper):
        return None
    if len(_row_tables(mapper)) > 1 or any(_own_table(level) for level in mapper.self_and_descendants):
        return mapper
    return None


def _own_table(mapper: Mapper) -> bool:
    """Whether the mapper's class adds a table of its own to the rows of the class it inherits from."""
    return mapper.inherits is not None and mapper.inherit_condition is not None and not mapper.concrete


def _inheritance_conditions(mapper: Mapper) -> list[ColumnElement]:
    """The mapper's own conditions that join each of its class's tables to the table of the class above it.

    They are stated as the class's columns, so that the session can check them against the instances it holds
    (an update's or a delete's "evaluate" synchronisation) as it does the filter's.
    """

    def as_class_column(element: Any) -> Any:
        return element._annotate({"parentmapper": mapper}) if isinstance(element, sqlalchemy.Column) else None

    conditions = []
    for level in mapper.iterate_to_root():
        if level.concrete:
            break
        if _own_table(level):
            conditions.append(replacement_traverse(level.inherit_condition, {}, as_class_column))
    return conditions


def _refuse_values_of_other_tables(mapper: Mapper, update_values: dict[Any, Any], session: Session) -> None:
    """Refuse, before anything is written, an update of a joined-inheritance class that would set a column outside
    the class's own table, which is the table the update statement writes.

    An attribute of the class above (the name of an `Engineer` kept in the `employee` table) can be set by the
    statement only where the database takes columns of several tables in one UPDATE; an attribute mapped to a
    column in more than one table (the key, held by every table of the hierarchy), or to a column by which the
    rows of one table of the hierarchy are joined to another's (the key of a base class), would be set in the
    class's table alone, parting the row from its other parts, so it is refused on every database.

    Raises:
        ValueError: If a value names such an attribute.
    """
    target = mapper.local_table
    dialect = session.get_bind().dialect
    several_tables_in_one_update = dialect.statement_compiler.render_table_with_column_in_update_from
    for key in update_values:
        prop = _updated_property(mapper, key)
        if not isinstance(prop, ColumnProperty):
            continue  # left to the library, which says what it cannot set
        tables = []
        for column in prop.columns:
            table = getattr(column, "table", None)
            if table is not None and not any(table is known for known in tables):
                tables.append(table)
        for column in prop.columns if len(tables) == 1 else ():  # one by which tables are joined
            for table in _tables_joined_by(mapper, column):
                if not any(table is known for known in tables):
                    tables.append(table)
        names = " and ".join(table.name for table in tables)
        if len(tables) > 1:
            raise ValueError(
                f"update of {mapper.class_.__name__} cannot set {prop.key!r}: it is held by the tables {names}, "
                f"and the update writes the table {target.name} alone"
            )
        if tables and tables[0] is not target and not several_tables_in_one_update:
            raise ValueError(
                f"update of {mapper.class_.__name__} cannot set {prop.key!r}: it is kept in the table {names}, and "
                f"an update of the table {target.name} cannot set another table's columns on this database "
                f"({dialect.name}); update it through {_class_of_table(mapper, tables[0])}"
            )


def _tables_joined_by(mapper: Mapper, column: Any) -> list[Any]:
    """The tables of the hierarchy whose rows the rows of `column`'s table are joined to by `column`: it is named
    by the inheritance condition of the mapper's class, of a class above it or of one of its subclasses."""
    levels = []
    for level in mapper.iterate_to_root():
        if level.concrete:
            break
        levels.append(level)
    levels += [level for level in mapper.self_and_descendants if _inherits_without_concrete(level, mapper)]
    tables: list[Any] = []
    for level in levels:
        if not _own_table(level):
            continue
        named = [element for element in iterate(level.inherit_condition) if isinstance(element, sqlalchemy.Column)]
        if any(element.compare(column) for element in named):
            for element in named:
                if element.table is not column.table and not any(element.table is known for known in tables):
                    tables.append(element.table)
    return tables


def _updated_property(mapper: Mapper, key: Any) -> Any:
    """The mapper's property that an update value's key names (an attribute name, an attribute or a column),
    with a synonym taken to the property it stands for; None if the key names none."""
    if isinstance(key, str):
        prop = mapper.attrs.get(key)
    elif isinstance(getattr(key, "property", None), MapperProperty):
        prop = key.property
    elif isinstance(key, sqlalchemy.Column):
        try:
            prop = mapper.get_property_by_column(key)
        except UnmappedColumnError:
            prop = None
    else:
        prop = None
    if isinstance(prop, SynonymProperty):
        prop = mapper.attrs.get(prop.name)
    return prop


def _class_of_table(mapper: Mapper, table: Any) -> str:
    """The name of the highest class above the mapper's whose table is `table`."""
    return [level.class_.__name__ for level in mapper.iterate_to_root() if level.local_table is table][-1]


# The keys of at most this many rows go into a joined-inheritance delete's statements as bound values; the keys of
# more rows go into a temporary table, which the statements read.
_DELETE_BATCH = 500


def _delete_joined_rows(
    session: Session, mapper: Mapper, conditions: list[ColumnElement], kwargs: dict[str, Any]
) -> None:
    """Delete the rows of a class whose rows lie in several tables from each table that holds a part of them.

    The rows are those that loading the class's instances with the conditions gives, its subclasses' included.
    Their keys in each table are read first, the rows locked: the row's part in the class's own tables, and in
    each subclass's table where the row is of that subclass. Then each table's parts go in one statement, the most
    derived table first, so that no part is left referring to a removed one; the base table's parts go last,
    through the library's bulk delete of the top class with the caller's keywords. The database checks each
    statement's foreign keys at its end, so that rows of one table that refer to each other (a boss and the
    workers who name the boss, in a base table that refers to itself) go together, as when the ORM deletes them.
    """
    levels = _row_tables(mapper)
    depth = {table: position for position, table in enumerate(levels)}
    selectable = mapper.persist_selectable
    descendants = sorted(
        (level for level in mapper.self_and_descendants if level is not mapper and _own_table(level)),
        key=lambda level: len(_row_tables(level)),
    )
    for level in descendants:
        if level.local_table in depth or not _inherits_without_concrete(level, mapper):
            continue
        depth[level.local_table] = len(_row_tables(level)) - 1
        selectable = selectable.outerjoin(level.local_table, level.inherit_condition)
    top = _top_mapper(mapper)
    top_keys = [getattr(top.class_, top.get_property_by_column(column).key) for column in top.primary_key]
    tables = sorted(depth, key=lambda table: -depth[table])[:-1]  # every table but the base table, deepest first
    for table in tables:
        if not list(table.primary_key.columns):
            raise ValueError(f"delete of {mapper.class_.__name__} needs a primary key in the table {table.name}")
    # The class's own attributes for the top table's key: selecting them, the library adds what loading the
    # class adds (the discriminator of a single-table subclass).
    own_keys = [getattr(mapper.class_, mapper.get_property_by_column(column).key) for column in top.primary_key]
    key_columns = [list(table.primary_key.columns) for table in tables]
    statement = select(*own_keys, *(column for columns in key_columns for column in columns))
    # Locked as they are read, the rows cannot change or go before they are deleted; a row that another
    # transaction changes meanwhile is read as that transaction leaves it. SQLite locks no rows: there the read
    # stands in a write transaction, which no other connection's write can commit into.
    _begin_write_transaction(session)
    statement = statement.select_from(selectable).where(*conditions).with_for_update(of=levels)
    rows = session.execute(statement).all()
    (top_key_set, *key_sets), key_table = _key_sets(session, [list(top.primary_key), *key_columns], rows)
    for table, columns, keys in zip(tables, key_columns, key_sets):
        if keys != []:
            session.execute(sqlalchemy.delete(table).where(_key_in(columns, keys)))
    session.query(top.class_).filter(_key_in(top_keys, top_key_set)).delete(**kwargs)
    if key_table is not None:
        session.connection().exec_driver_sql(f"DROP TABLE {key_table}")


def _key_sets(session: Session, groups: list[list[Any]], rows: Sequence[Any]) -> tuple[list[Any], str | None]:
    """The keys of each group of key columns that the rows hold side by side, in the rows' order: a list of the
    distinct keys, a key of no value left out, for at most `_DELETE_BATCH` rows; for more, a SELECT of them from a
    temporary table that holds the rows, so that no statement binds more values than the database allows.

    Returns the key sets, and the name of the temporary table if one was made. The table's columns have the types
    of the key columns, as the database names them; it is dropped by the caller, or by the rollback of the
    transaction in which it was made.
    """
    if len(rows) <= _DELETE_BATCH:
        key_sets, position = [], 0
        for columns in groups:
            keys = dict.fromkeys(tuple(row[position : position + len(columns)]) for row in rows)
            key_sets.append([key for key in keys if key != (None,) * len(columns)])
            position += len(columns)
        return key_sets, None
    connection = session.connection()
    columns = [column for group in groups for column in group]
    names = [f"key_{position}" for position in range(len(columns))]
    name = f"tovu_delete_keys_{uuid.uuid4().hex}"
    types = (column.type.compile(dialect=connection.dialect) for column in columns)
    connection.exec_driver_sql(
        f"CREATE TEMPORARY TABLE {name} ({', '.join(f'{n} {type_}' for n, type_ in zip(names, types))})"
    )
    key_table = sqlalchemy.table(name, *(sqlalchemy.column(n, column.type) for n, column in zip(names, columns)))
    session.execute(sqlalchemy.insert(key_table), [dict(zip(names, row)) for row in rows])
    key_sets, position = [], 0
    for group in groups:
        key_sets.append(select(*(key_table.c[n] for n in names[position : position + len(group)])))
        position += len(group)
    return key_sets, name


def _inherits_without_concrete(level: Mapper, ancestor: Mapper) -> bool:
    """Whether `level` inherits from `ancestor` with no concrete class between them (its rows are the ancestor's)."""
    while level is not ancestor:
        if level.concrete:
            return False
        level = level.inherits
    return True


def _top_mapper(mapper: Mapper) -> Mapper:
    """The highest mapper whose rows the mapper's rows are: the base of its hierarchy, or the concrete class on
    the way to it."""
    for level in mapper.iterate_to_root():
        top = level
        if level.concrete:
            break
    return top


def _key_in(columns: Sequence[Any], keys: Sequence[tuple] | Select) -> ColumnElement:
    """The condition that a row's key (one column or several) is one of `keys`, a list or a SELECT of them."""
    if len(columns) == 1:
        return columns[0].in_(keys if isinstance(keys, Select) else [key[0] for key in keys])
    return tuple_(*columns).in_(keys)


class _ExtendedProtocol:
    """Mixin for a psycopg cursor class: every statement goes through the extended query protocol.

    Without parameters psycopg sends a text through the simple query protocol, under which the server runs
    every statement of the text, a COMMIT included. Under the extended protocol the server takes one
    statement per text and refuses a text of several before running any of it.
    """

    def _execute_send(self, *args: Any, **kwargs: Any) -> None:
        kwargs["force_extended"] = True
        super()._execute_send(*args, **kwargs)


# The psycopg releases whose cursors take `force_extended`, on which `query` relies.
_SUPPORTED_PSYCOPG = "psycopg 3.1, 3.2 or 3.3"


@cache
def _extended_protocol_cursor(cursor_class: type) -> type:
    """The subclass of a psycopg cursor class that sends every statement through the extended protocol.

    Raises:
        TypeError: If the connection's cursor factory is not a class (a function, say), which cannot be
            subclassed.
        RuntimeError: If the cursor class takes no `force_extended` option: psycopg's own classes before 3.1,
            or a class whose own statement sending leaves the option out.
    """
    if not isinstance(cursor_class, type):
        raise TypeError(
            f"query needs the connection's cursor_factory to be a psycopg cursor class, not {cursor_class!r}"
        )
    if issubclass(cursor_class, _ExtendedProtocol):
        return cursor_class
    execute_send = getattr(cursor_class, "_execute_send", None)
    if execute_send is None or "force_extended" not in inspect.signature(execute_send).parameters:
        sender = next((klass for klass in cursor_class.__mro__ if "_execute_send" in vars(klass)), None)
        if sender is None or not (sender.__module__ == "psycopg" or sender.__module__.startswith("psycopg.")):
            where = "" if sender is None else f" ({sender.__module__}.{sender.__qualname__}._execute_send)"
            raise RuntimeError(
                f"query needs the cursor class {cursor_class.__qualname__} to take psycopg's force_extended option "
                f"when it sends a statement, which keeps a text of several statements from running: its own "
                f"statement sending{where} takes none"
            )
        import psycopg  # loaded already, as the connection is psycopg's

        raise RuntimeError(
            f"query needs {_SUPPORTED_PSYCOPG} on PostgreSQL: the cursor class {cursor_class.__qualname__} of the "
            f"installed psycopg {psycopg.__version__} has no force_extended option, which keeps a text of several "
            "statements from running"
        )
    name = f"_ExtendedProtocol{cursor_class.__name__}"
    return type(name, (_ExtendedProtocol, cursor_class), {"__module__": __name__})


@contextmanager
def _extended_protocol(dbapi_connection: Any) -> Iterator[None]:
    """Make the psycopg connection's cursors use the extended protocol for the length of the block.

    The connection is the one the session holds for this operation alone: a connection that a pool shares
    between threads serves one operation at a time (`_one_operation_at_a_time`).
    """
    cursor_class = dbapi_connection.cursor_factory
    dbapi_connection.cursor_factory = _extended_protocol_cursor(cursor_class)
    try:
        yield
    finally:
        dbapi_connection.cursor_factory = cursor_class


# One lock per pool that shares one connection between threads, for as long as the pool lives.
_SHARED_CONNECTION_LOCKS: WeakKeyDictionary = WeakKeyDictionary()
_SHARED_CONNECTION_LOCKS_LOCK = threading.Lock()


def _one_operation_at_a_time(registry: Any) -> AbstractContextManager:
    """What an operation holds from taking its session to closing it.

    A pool that shares one connection between threads (StaticPool) gives every session the same connection,
    and with it one transaction: the closing of one operation's session would roll back another thread's
    insert before its commit (which then reports success), and SQLite's driver crashes the process when
    threads use one connection at once. The operations of every store over such a pool therefore take turns
    through one lock of the pool's. Over any other pool each session has a connection of its own, and
    operations run side by side.
    """
    bind = getattr(getattr(registry, "session_factory", None), "kw", {}).get("bind")
    pool = getattr(bind, "pool", None)
    if not isinstance(pool, StaticPool):
        return nullcontext()
    with _SHARED_CONNECTION_LOCKS_LOCK:
        lock = _SHARED_CONNECTION_LOCKS.get(pool)
        if lock is None:
            # Reentrant: an operation started from within another in the same thread (an event listener of
            # the host's, say) must not wait for itself. It shares the other's session and transaction, though,
            # and its end ends that transaction under the other (the README says what follows).
            lock = _SHARED_CONNECTION_LOCKS[pool] = threading.RLock()
    return lock


def _skip_to_word(text: str, start: int) -> int:
    """The position of the next word of a SQL text past blanks, comments, byte-order marks and empty statements.

    One pass over the text, so that it costs no more than reading it, whatever its blanks and comments.
    """
    i, end = start, len(text)
    while i < end:
        if text[i].isspace() or text[i] in ";\ufeff":
            i += 1
        elif text.startswith("--", i):
            line_end = text.find("\n", i)
            i = end if line_end < 0 else line_end + 1
        elif text.startswith("/*", i):
            comment_end = text.find("*/", i + 2)
            i = end if comment_end < 0 else comment_end + 2
        else:
            break
    return i


def _next_word(text: str, start: int) -> tuple[str, int]:
    """The next word of a SQL text in upper case, and the position after it."""
    i = _skip_to_word(text, start)
    end = i
    while end < len(text) and (text[end].isalnum() or text[end] == "_"):
        end += 1
    return text[i:end].upper(), end


def _is_pragma(statement: str) -> bool:
    """Tell whether SQLite runs the text as a PRAGMA, on its own or under EXPLAIN (which applies it as well)."""
    word, end = _next_word(statement, 0)
    if word == "EXPLAIN":
        word, end = _next_word(statement, end)
        if word == "QUERY":
            _, end = _next_word(statement, end)  # PLAN
            word, end = _next_word(statement, end)
    return word == "PRAGMA"


def _discard_if_replaceable(connection: Connection) -> None:
    """Have the pool replace a SQLite connection whose settings a PRAGMA may have changed.

    A PRAGMA changes the connection, not the transaction, so the rollback does not undo it (`query_only`
    left on would make every later write fail). A connection to a database file is closed and the pool opens
    a new one, set up as the engine sets up each of its connections. A connection to an in-memory database
    (closing it would lose the database) or the one connection that a StaticPool holds for every thread is
    kept as the PRAGMA left it.
    """
    if connection.invalidated or isinstance(connection.engine.pool, StaticPool):
        # An invalidated connection (the statement was interrupted) goes back to no pool.
        return
    try:
        databases = connection.exec_driver_sql("PRAGMA database_list").fetchall()
    except Exception:
        # The statement's own failure, if any, is what the caller hears of; the connection is kept.
        return
    if any(name == "main" and path for _, name, path in databases):
        connection.invalidate()


@contextmanager
def _uncommittable(session: Session, statement: str) -> Iterator[None]:
    """Keep what a raw statement run within the block does inside the session's transaction.

    The session's transaction ends without a commit when the session is closed, so nothing the statement
    changes is kept, provided the statement cannot end that transaction itself or run outside it:
    - SQLite (pysqlite): the driver opens a transaction only before INSERT, UPDATE, DELETE and REPLACE, so
      that DDL would run, and stay, outside any transaction. A BEGIN of our own on the session's connection
      puts any statement inside the transaction. The driver itself refuses a text of several statements.
      After a PRAGMA, which the rollback does not undo, the connection is replaced where that is safe.
    - PostgreSQL (psycopg): the connection's cursors use the extended query protocol for the length of the
      block, so that a text of several statements (a COMMIT among them) is refused before any of it runs. A
      lone COMMIT then ends a transaction in which nothing has happened yet.
    Only the connection that the session holds for this operation is touched, and it is given back with the
    settings it came with: the engine and its other connections keep theirs.
    """
    connection = session.connection()
    dialect = connection.dialect
    dbapi_connection = connection.connection.dbapi_connection
    if dialect.name == "sqlite":
        if not _driver_commits_each_statement(dbapi_connection) and not dbapi_connection.in_transaction:
            connection.exec_driver_sql("BEGIN")
        try:
            yield
        finally:
            if _is_pragma(statement):
                _discard_if_replaceable(connection)
    elif dialect.name == "postgresql" and dialect.driver == "psycopg":
        with _extended_protocol(dbapi_connection):
            yield
    else:
        yield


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
            update_values = _plain_values(update_values)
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
        delete that takes the extra keywords. The keys of more than 500 rows go through a temporary table, which
        the bulk delete's "evaluate" synchronisation cannot read (the default falls back to "fetch").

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
