"""The SQL store's handling of connections and transactions.

The commit that leaves no transaction open when SQLite refuses it, the write transaction begun at once on
SQLite, the PostgreSQL extended query protocol for raw queries, the turn that operations take on a pool that
shares one connection between threads, and the reading of a raw statement that keeps it inside the session's
transaction.
"""

import inspect
import threading
from contextlib import AbstractContextManager, contextmanager, nullcontext
from functools import cache
from typing import Any, Iterator
from weakref import WeakKeyDictionary

from sqlalchemy import Connection
from sqlalchemy.orm import Session
from sqlalchemy.pool import StaticPool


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
