"""What the SQL store does for classes whose rows lie in several tables (joined-table inheritance).

The tables of a class's rows, the conditions that join them, the refusal of update values that the update
statement cannot set, and the delete that removes each row's part from every table that holds one.
"""

import datetime
import decimal
import enum
import uuid
from typing import Any, Sequence

import sqlalchemy
from sqlalchemy import Select, bindparam, select, tuple_
from sqlalchemy.orm import ColumnProperty, Mapper, MapperProperty, Session, SynonymProperty
from sqlalchemy.orm.exc import UnmappedColumnError
from sqlalchemy.sql.expression import ColumnElement
from sqlalchemy.sql.visitors import iterate, replacement_traverse

from tovu_datastore.sql_data_store._connections import _begin_write_transaction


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
# more rows are written into the statements themselves, as the database's literals, so that no statement binds more
# values than the database allows (SQLite's builds before 3.32 take 999). Keys that cannot be written as literals go
# into a temporary table, which the statements read.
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
    distinct keys, a key of no value left out; or, for more than `_DELETE_BATCH` rows whose keys cannot be written
    into a statement as literals (`_literal_keys`), a SELECT of them from a temporary table that holds the rows, so
    that no statement binds more values than the database allows.

    Returns the key sets, and the name of the temporary table if one was made. The table's columns have the types
    of the key columns, as the database names them; it is dropped by the caller, or by the rollback of the
    transaction in which it was made.
    """
    connection = session.connection()
    if len(rows) <= _DELETE_BATCH or _literal_keys(connection.dialect, [c for group in groups for c in group], rows):
        key_sets, position = [], 0
        for columns in groups:
            keys = dict.fromkeys(tuple(row[position : position + len(columns)]) for row in rows)
            key_sets.append([key for key in keys if key != (None,) * len(columns)])
            position += len(columns)
        return key_sets, None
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


# The kinds of value whose literal, as the library writes it, is the value the database stores: a key of any other
# kind (bytes, which SQLite would read as text; an interval, which SQLite has no literal for and PostgreSQL's literal
# writes in float seconds, losing the microseconds of a long one; a value of the host's own type) goes through a
# temporary table.
_LITERAL_KINDS = (int, str, float, decimal.Decimal, datetime.date, datetime.time, uuid.UUID, enum.Enum)


def _literal_keys(dialect: Any, columns: Sequence[Any], rows: Sequence[Any]) -> bool:
    """Whether the key values in `rows` (the values of `columns` side by side) can be written into a statement as
    the database's literals and still equal the values stored: each column's type writes literals of a kind listed
    in `_LITERAL_KINDS`, and no text holds a NUL character, which SQLite refuses inside a statement's text."""
    for column in columns:
        try:
            kind = column.type.python_type
        except NotImplementedError:
            return False
        if not isinstance(kind, type) or not issubclass(kind, _LITERAL_KINDS):
            return False
        if column.type.literal_processor(dialect) is None:
            return False
    return not any(isinstance(value, str) and "\x00" in value for row in rows for value in row)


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
    """The condition that a row's key (one column or several) is one of `keys`, a list or a SELECT of them; the
    keys of a list longer than `_DELETE_BATCH` go into the statement as literals, not as bound values. The library
    can still evaluate such a condition in Python (a bulk delete's "evaluate" synchronisation)."""
    key = columns[0] if len(columns) == 1 else tuple_(*columns)
    if isinstance(keys, Select):
        return key.in_(keys)
    values = [value[0] for value in keys] if len(columns) == 1 else list(keys)
    if len(values) <= _DELETE_BATCH:
        return key.in_(values)
    return key.in_(bindparam(None, values, type_=key.type, expanding=True, literal_execute=True))
