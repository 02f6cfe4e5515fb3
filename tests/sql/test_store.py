"""Construction, raw queries, failure reporting and threads of the SQLAlchemy store."""

from __future__ import annotations

import asyncio
import json
import sqlite3
import subprocess
import sys
import threading
import time
from contextlib import closing, contextmanager
from pathlib import Path

import pandas as pd
import psycopg
import pytest
import sqlalchemy
from sqlalchemy import event, select
from sqlalchemy.exc import ArgumentError, SQLAlchemyError
from sqlalchemy.orm import Session, scoped_session
from sqlalchemy.pool import StaticPool

from tests.sql.conftest import PEOPLE, Base, Person, all_rows
from tests.sql.helpers import assert_reported
from tovu_datastore.sql_data_store import QueryFilter, QueryOptions, SQLAlchemyDataStore, SQLAlchemySQLDataStore
from tovu_datastore.sql_data_store.adapter.sqlalchemy_adapter import SQLAlchemyAdapter
from tovu_datastore.sql_data_store.constants import QUERY_ERROR_MSG, UNEXPECTED_ERROR_MSG

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def engines():
    """Engines made by stores constructed from URLs, disposed after the test."""
    made = []
    yield made
    for engine in made:
        engine.dispose()


def test_construction_from_url_uses_store_pool_defaults(tmp_path, engines):
    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'a.db'}")
    engine = store.db().get_bind()
    engines.append(engine)
    assert engine is SQLAlchemyAdapter.engine
    assert engine.pool.size() == 50 and engine.pool._max_overflow == 50
    assert store.db is SQLAlchemyAdapter.db


def test_earlier_store_keeps_its_own_registry(tmp_path, engines):
    first = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'a.db'}")
    first_db = first.db
    second = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'b.db'}")
    engines.extend([first.db().get_bind(), second.db().get_bind()])
    assert first.db is first_db and SQLAlchemyAdapter.db is second.db
    assert first.db().get_bind().url.database.endswith("a.db")


def test_refused_url_raises_the_library_error_unlogged(caplog):
    with pytest.raises(ArgumentError):
        SQLAlchemySQLDataStore("not a database url")
    assert not caplog.records


def test_stores_built_at_once_each_keep_their_own_database(tmp_path, engines, monkeypatch):
    # Slow down the last step of the adapter's initialisation so that, unless construction is serialised,
    # another thread's initialisation lands between a store's initialisation and its copy of the registry.
    query_property = scoped_session.query_property

    def slow_query_property(self, *args, **kwargs):
        time.sleep(0.05)
        return query_property(self, *args, **kwargs)

    monkeypatch.setattr(scoped_session, "query_property", slow_query_property)
    names = [f"db{i}.db" for i in range(4)]
    barrier = threading.Barrier(len(names))
    stores = {}

    def build(name):
        barrier.wait()
        stores[name] = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / name}")

    threads = [threading.Thread(target=build, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    engines.extend(store.db().get_bind() for store in stores.values())
    assert {name: store.db().get_bind().url.database.rsplit("/", 1)[-1] for name, store in stores.items()} == {
        name: name for name in names
    }
    assert SQLAlchemyAdapter.db in [store.db for store in stores.values()]


async def test_query_binds_parameters_and_keeps_labels(people):
    frame = await people.query(
        "SELECT id, full_name AS who FROM tovu_person WHERE age = :age ORDER BY id", {"age": 36}
    )
    assert list(frame.columns) == ["id", "who"]
    assert frame.values.tolist() == [[1, "ada"], [3, "cy"]]

    for params in (None, {}):
        frame = await people.query("SELECT count(*) AS n, max(age) AS oldest FROM tovu_person", params)
        assert frame.values.tolist() == [[4, 41]]

    empty = await people.query("SELECT id, active FROM tovu_person WHERE id = :id", {"id": 99})
    assert empty.empty and list(empty.columns) == ["id", "active"]


TYPED_VALUES = {
    "sqlite": "SELECT 1.5 AS x, X'01' AS b, 'a' AS s UNION ALL SELECT NULL, NULL, NULL",
    "postgresql": (
        "SELECT * FROM (VALUES (1.25::numeric, '2020-01-02 03:04:05+02'::timestamptz, '1 day'::interval,"
        " CAST('{\"k\": 1}' AS json), 'x'::bytea), (NULL, NULL, NULL, NULL, NULL)) AS t(n, ts, iv, j, b)"
    ),
}


def assert_frame_as_pandas_builds_it(frame, engine, statement):
    """`frame` equals ``pd.DataFrame(data=rows, columns=keys)`` of `statement`: values, dtypes and labels."""
    with Session(engine) as session:
        result = session.execute(statement)
        expected = pd.DataFrame(data=result.fetchall(), columns=result.keys())
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)
    assert list(frame.dtypes) == list(expected.dtypes)
    assert frame.columns.dtype == expected.columns.dtype


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id, full_name, NULLIF(age, 36) AS age, CASE WHEN id > 2 THEN active END AS maybe"
        " FROM tovu_person ORDER BY id",
        "SELECT id AS a, age AS a FROM tovu_person ORDER BY id",  # repeated labels
        "SELECT avg(age) AS mean, count(*) AS n, min(full_name) AS first FROM tovu_person",
        "SELECT id, full_name, active FROM tovu_person WHERE id < 0",  # no rows
        "typed",
    ],
)
async def test_query_frames_are_those_pandas_builds(people, engine, sql):
    sql = TYPED_VALUES[engine.dialect.name] if sql == "typed" else sql
    assert_frame_as_pandas_builds_it(await people.query(sql), engine, sqlalchemy.text(sql))


@pytest.mark.parametrize(
    "filters, options, statement",
    [
        (None, QueryOptions(order_by="id"), select(Person.id, Person.name, Person.age, Person.active).order_by("id")),
        (QueryFilter(conditions={"id": -1}), QueryOptions(columns=["age", "name"]),
         select(Person.age, Person.name).where(Person.id == -1)),  # no rows
    ],
)
def test_read_frames_are_those_pandas_builds(people, engine, filters, options, statement):
    assert_frame_as_pandas_builds_it(people.read(Person, filters, options), engine, statement)


async def test_query_booleans_by_backend(people, engine):
    frame = await people.query("SELECT active FROM tovu_person ORDER BY id")
    # SQLite has no boolean type: raw SQL sees the stored integers, PostgreSQL returns booleans.
    expected = [1, 0, 1, 0] if engine.dialect.name == "sqlite" else [True, False, True, False]
    assert frame["active"].tolist() == expected


async def test_query_changes_are_not_committed(people, engine):
    frame = await people.query(
        "INSERT INTO tovu_person (id, full_name, age, active) VALUES (:id, 'eve', 50, true) RETURNING id", {"id": 5}
    )
    assert frame["id"].tolist() == [5]
    assert [row[0] for row in all_rows(engine)] == [1, 2, 3, 4]


@contextmanager
def store_over_fresh_tables(engine):
    """A store on `engine`, over tables made anew; the engine is disposed afterwards."""
    try:
        Base.metadata.drop_all(engine)
        Base.metadata.create_all(engine)
        yield SQLAlchemySQLDataStore(engine)
    finally:
        engine.dispose()


def postgres_engine_with_cursors(url, cursor_factory) -> sqlalchemy.Engine:
    """An engine of one connection to the suite's PostgreSQL, whose cursors `cursor_factory` makes."""
    return sqlalchemy.create_engine(url, pool_size=1, max_overflow=0, connect_args={"cursor_factory": cursor_factory})


def stored_schema(engine) -> dict[str, list[str]]:
    """Every table of the database with its column names."""
    inspector = sqlalchemy.inspect(engine)
    return {table: [column["name"] for column in inspector.get_columns(table)] for table in inspector.get_table_names()}


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT count(*) FROM tovu_person; DELETE FROM tovu_person WHERE id = 3; COMMIT",
        "DELETE FROM tovu_person WHERE id = 3; COMMIT; SELECT 1",
        "DELETE FROM tovu_person WHERE id = 3; COMMIT",
        "UPDATE tovu_person SET age = 0;\nCOMMIT;\n",
        "UPDATE tovu_person SET age = 0",
        "CREATE TABLE tovu_made (x integer)",
        "DROP TABLE tovu_person",
        "ALTER TABLE tovu_person ADD COLUMN extra integer",
        "COMMIT",
        "END",
    ],
)
async def test_query_text_never_commits(people, engine, caplog, sql):
    """Several statements in one text are refused; a single statement, DDL included, is rolled back."""
    schema = stored_schema(engine)
    with pytest.raises(RuntimeError) as failure:
        await people.query(sql)
    # Every text here either is refused by the database or returns no rows; both are the query's failure.
    assert_reported(failure, caplog, QUERY_ERROR_MSG, SQLAlchemyError)
    assert all_rows(engine) == PEOPLE
    assert stored_schema(engine) == schema
    assert (await people.query("SELECT count(*) AS n FROM tovu_person"))["n"].tolist() == [len(PEOPLE)]


@pytest.mark.parametrize("cursor_factory", [psycopg.Cursor, psycopg.ClientCursor])
async def test_query_leaves_the_callers_postgresql_engine_as_built(postgres_engine, cursor_factory):
    """The store refuses several statements in one text also over client-side binding cursors, and the
    connection goes back to the pool with the cursors the caller chose, which run such texts as before."""
    engine = postgres_engine_with_cursors(postgres_engine.url, cursor_factory)
    with store_over_fresh_tables(engine) as store:
        store.create(Person(id=1, name="ada", age=36))
        with pytest.raises(RuntimeError, match="cannot insert multiple commands"):
            await store.query("DELETE FROM tovu_person; COMMIT")
        with engine.connect() as connection:
            assert type(connection.connection.dbapi_connection.cursor()) is cursor_factory
            connection.exec_driver_sql("SELECT 1; SELECT 2")  # still the driver's simple protocol
        assert all_rows(engine) == [(1, "ada", 36, True)]


def sqlite_engine(path, transactions: str, **options) -> sqlalchemy.Engine:
    """A SQLite engine as a caller may build it: as it comes, in AUTOCOMMIT, or with SQLAlchemy's recipe that
    hands transaction control to SQLAlchemy (no implicit transactions from the driver, BEGIN on every begin)."""
    url = f"sqlite:///{path}"
    if transactions == "autocommit":
        return sqlalchemy.create_engine(url, isolation_level="AUTOCOMMIT", **options)
    engine = sqlalchemy.create_engine(url, **options)
    if transactions == "recipe":

        @event.listens_for(engine, "connect")
        def no_driver_transactions(dbapi_connection, record):
            dbapi_connection.isolation_level = None

        @event.listens_for(engine, "begin")
        def begin(connection):
            connection.exec_driver_sql("BEGIN")

    return engine


@pytest.mark.parametrize("transactions", ["default", "autocommit", "recipe"])
async def test_query_rolls_back_ddl_on_any_sqlite_engine(tmp_path, transactions):
    engine = sqlite_engine(tmp_path / "caller.db", transactions, pool_size=1, max_overflow=0)
    with store_over_fresh_tables(engine) as store:
        store.create(Person(id=1, name="ada", age=36))
        with engine.connect() as connection:
            isolation_level = connection.connection.dbapi_connection.isolation_level
        schema = stored_schema(engine)

        with pytest.raises(RuntimeError, match="does not return rows"):
            await store.query("CREATE TABLE tovu_made (x integer)")
        frame = await store.query("DELETE FROM tovu_person WHERE id = :id RETURNING id", {"id": 1})
        assert frame["id"].tolist() == [1]
        assert stored_schema(engine) == schema and all_rows(engine) == [(1, "ada", 36, True)]
        # A PRAGMA outlives the rollback: the connection it ran on is replaced, or the update below would
        # fail with "attempt to write a readonly database".
        with pytest.raises(RuntimeError, match="does not return rows"):
            await store.query("-- read-only from here on\n/* for good */ pragma Query_Only(1)")
        assert (await store.query("PRAGMA query_only"))["query_only"].tolist() == [0]

        store.update(Person, {"age": 37}, QueryFilter(conditions={"id": 1}))  # commits as before
        assert all_rows(engine) == [(1, "ada", 37, True)]
        with engine.connect() as connection:
            dbapi_connection = connection.connection.dbapi_connection
            assert dbapi_connection.isolation_level == isolation_level


@pytest.mark.parametrize(
    "pragma",
    [
        ";PRAGMA query_only = 1",  # after an empty statement
        "EXPLAIN PRAGMA query_only = 1",  # SQLite applies it while compiling the explanation
        "explain query plan /* c */ pragma query_only = 1",
        "\ufeffPRAGMA query_only = 1",
    ],
)
async def test_query_replaces_the_connection_after_any_form_of_pragma(tmp_path, pragma):
    engine = sqlite_engine(tmp_path / "caller.db", "default", pool_size=1, max_overflow=0)
    with store_over_fresh_tables(engine) as store:
        store.create(Person(id=1, name="ada", age=36))
        try:
            await store.query(pragma)
        except RuntimeError as error:
            assert "does not return rows" in str(error)
        store.update(Person, {"age": 37}, QueryFilter(conditions={"id": 1}))
        assert all_rows(engine) == [(1, "ada", 37, True)]


@pytest.mark.parametrize(
    "sql",
    [
        "\n" + " " * 26 + "SELECT 1 AS one",
        "\n          -- top customers\n          -- (from the reporting agent)\n          SELECT 1 AS one\n",
        "/**/" * 22 + "SELECT 1 AS one",
        "-- a\n" * 2000 + "/* b */" * 2000 + "SELECT 1 AS one",
    ],
    ids=["indented", "commented", "block comments", "many comments"],
)
async def test_leading_blanks_and_comments_cost_no_more_than_reading_them(tmp_path, sql):
    engine = sqlite_engine(tmp_path / "caller.db", "default")
    with store_over_fresh_tables(engine) as store:
        began = time.perf_counter()
        assert (await store.query(sql))["one"].tolist() == [1]
        assert time.perf_counter() - began < 0.5


async def test_an_interrupted_pragma_is_not_turned_into_another_error(tmp_path):
    engine = sqlite_engine(tmp_path / "caller.db", "default", pool_size=1, max_overflow=0)
    with store_over_fresh_tables(engine) as store:

        @event.listens_for(engine, "before_cursor_execute")
        def interrupt(connection, cursor, statement, *args):
            if statement.startswith("PRAGMA query_only"):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            await store.query("PRAGMA query_only = 1")
        event.remove(engine, "before_cursor_execute", interrupt)
        store.create(Person(id=1, name="ada", age=36))
        assert all_rows(engine) == [(1, "ada", 36, True)]


@pytest.mark.parametrize(
    "sql, params, message, cause",
    [
        ("SELECT nothing FROM no_such_table", None, QUERY_ERROR_MSG, SQLAlchemyError),
        ("SELECT id FROM tovu_person WHERE id = :id", None, QUERY_ERROR_MSG, SQLAlchemyError),  # unbound param
        (42, None, UNEXPECTED_ERROR_MSG, Exception),  # not text at all
    ],
)
async def test_query_failures_are_logged_and_wrapped(people, caplog, sql, params, message, cause):
    with pytest.raises(RuntimeError) as failure:
        await people.query(sql, params)
    assert_reported(failure, caplog, message, cause)
    if cause is not SQLAlchemyError:
        assert not isinstance(failure.value.__cause__, SQLAlchemyError)


async def test_thread_session_is_usable_after_any_failure(people, engine):
    """After a failed statement (which aborts a PostgreSQL transaction) the same thread carries on."""
    failures = [
        lambda: people.query("SELECT * FROM no_such_table"),
        lambda: people.create(Person(id=1, name="dup", age=1)),  # primary key taken
        lambda: people.update(Person, {"name": None}, QueryFilter(conditions={"id": 1})),  # NOT NULL
        lambda: people.read(Person, QueryFilter(conditions={"nope": 1})),
    ]
    for number, fail in enumerate(failures, start=10):
        with pytest.raises(RuntimeError):
            result = fail()
            if hasattr(result, "__await__"):
                await result
        people.create(Person(id=number, name=f"p{number}", age=number))
        assert (await people.query("SELECT count(*) AS n FROM tovu_person"))["n"].tolist() == [number - 5]
    assert len(all_rows(engine)) == len(PEOPLE) + len(failures)
    assert engine.pool.checkedout() == 0


def test_threads_share_one_store(store, engine):
    per_thread, threads_count = 5, 8
    errors, counts = [], []

    def work(worker):
        try:
            for i in range(per_thread):
                key = worker * 100 + i
                store.create(Person(id=key, name=f"w{worker}", age=worker))
            counts.append(len(store.read(Person, QueryFilter(conditions={"age": worker}))))
        except Exception as error:  # reported below, on the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    assert counts == [per_thread] * threads_count
    assert len(all_rows(engine)) == per_thread * threads_count
    assert engine.pool.checkedout() == 0


def test_deprecated_alias_behaves_as_the_store(engine, caplog):
    with pytest.warns(DeprecationWarning, match="Use SQLAlchemySQLDataStore instead"):
        store = SQLAlchemyDataStore(engine)
    assert isinstance(store, SQLAlchemySQLDataStore)
    store.create(Person(id=1, name="ada", age=36))
    assert store.read(Person)["name"].tolist() == ["ada"]
    with pytest.raises(RuntimeError) as failure:
        store.delete(Person)
    assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, ValueError, logger="SQLAlchemyDataStore")


def paused(engine, event_name: str, thread_name: str, reached: threading.Event, resume: threading.Event):
    """Hold the thread named `thread_name` at the engine's `event_name` (its first time only) until `resume`,
    after setting `reached`."""

    @event.listens_for(engine, event_name)
    def hold(*args, **kwargs):
        if threading.current_thread().name == thread_name and not reached.is_set():
            reached.set()
            assert resume.wait(10), f"{thread_name} was never resumed"


def run_query_in_thread(store, name: str, sql: str, params=None) -> tuple[threading.Thread, dict]:
    """Start a thread named `name` that runs `store.query`; the dict gets its "frame" or its "error"."""
    outcome = {}

    def run():
        try:
            outcome["frame"] = asyncio.run(store.query(sql, params))
        except Exception as error:  # looked at by the test
            outcome["error"] = error

    thread = threading.Thread(target=run, name=name)
    thread.start()
    return thread, outcome


def shared_connection_engine(kind: str, postgres_engine_url=None) -> sqlalchemy.Engine:
    """An engine whose one connection every thread shares (StaticPool), on an in-memory SQLite database or on
    the suite's PostgreSQL."""
    if kind == "sqlite":
        return sqlalchemy.create_engine("sqlite://", poolclass=StaticPool, connect_args={"check_same_thread": False})
    return sqlalchemy.create_engine(postgres_engine_url, poolclass=StaticPool)


def reached(engine, event_name: str, thread_name: str, flag: threading.Event) -> None:
    """Set `flag` when the thread named `thread_name` reaches the engine's `event_name`."""

    @event.listens_for(engine, event_name)
    def note(*args, **kwargs):
        if threading.current_thread().name == thread_name:
            flag.set()


def run_in_thread(name: str, call) -> tuple[threading.Thread, dict]:
    """Start a thread named `name` that runs `call()`; the dict gets its "result" or its "error"."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except Exception as error:  # looked at by the test
            outcome["error"] = error

    thread = threading.Thread(target=run, name=name)
    thread.start()
    return thread, outcome


# Long enough for an operation that does not wait to reach its first statement many times over.
NOT_BEFORE = 0.5


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_a_create_waits_for_a_query_on_a_shared_connection(request, kind):
    """The query has fetched its rows and its session is being closed: a create in another thread begins only
    once that session is closed, so it neither commits the query's insert nor loses its own to the query's
    rollback."""
    url = request.getfixturevalue("postgres_engine").url if kind == "postgresql" else None
    engine = shared_connection_engine(kind, url)
    with store_over_fresh_tables(engine) as store:
        inserted, resume, create_began = threading.Event(), threading.Event(), threading.Event()
        paused(engine, "rollback", "query", inserted, resume)  # rows fetched, transaction not yet ended
        reached(engine, "before_execute", "create", create_began)
        sql = "INSERT INTO tovu_person (id, full_name, age, active) VALUES (5, 'eve', 50, true) RETURNING id"
        query, query_outcome = run_query_in_thread(store, "query", sql)
        assert inserted.wait(10)
        create, create_outcome = run_in_thread("create", lambda: store.create(Person(id=1, name="ada", age=36)))
        try:
            assert not create_began.wait(NOT_BEFORE)
        finally:
            resume.set()
            query.join(10)
            create.join(10)
        assert query_outcome["frame"]["id"].tolist() == [5]
        assert "error" not in create_outcome and create_began.is_set()
        assert all_rows(engine) == [(1, "ada", 36, True)]


async def test_overlapping_queries_on_a_shared_postgresql_connection(postgres_engine):
    """A second query waits until the first has ended, then still runs under the extended protocol; the
    caller's cursor class comes back."""
    engine = shared_connection_engine("postgresql", postgres_engine.url)
    with store_over_fresh_tables(engine) as store:
        store.create(Person(id=1, name="ada", age=36))
        first_in, resume, second_began = threading.Event(), threading.Event(), threading.Event()
        paused(engine, "before_execute", "first", first_in, resume)
        reached(engine, "before_execute", "second", second_began)

        first, first_outcome = run_query_in_thread(store, "first", "SELECT count(*) AS n FROM tovu_person")
        assert first_in.wait(10)
        second, second_outcome = run_query_in_thread(store, "second", "DELETE FROM tovu_person; COMMIT")
        try:
            assert not second_began.wait(NOT_BEFORE)
        finally:
            resume.set()
            first.join(10)
            second.join(10)

        assert first_outcome["frame"]["n"].tolist() == [1]
        assert "cannot insert multiple commands" in str(second_outcome["error"])
        assert all_rows(engine) == [(1, "ada", 36, True)]
        with engine.connect() as connection:
            assert type(connection.connection.dbapi_connection.cursor()) is psycopg.Cursor
            connection.exec_driver_sql("SELECT 1; SELECT 2")  # the caller's cursors, as before


def test_operations_over_a_pool_of_connections_run_side_by_side(tmp_path):
    """Over a pool that gives each session a connection of its own, a read runs while a create in another
    thread is held before its commit."""
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'side.db'}")
    with store_over_fresh_tables(engine) as store:
        store.create(Person(id=1, name="ada", age=36))
        flushed, resume = threading.Event(), threading.Event()
        paused(engine, "commit", "create", flushed, resume)
        create, create_outcome = run_in_thread("create", lambda: store.create(Person(id=2, name="bob", age=25)))
        assert flushed.wait(10)
        try:
            assert store.read(Person)["id"].tolist() == [1]  # not committed yet, and not waited for
        finally:
            resume.set()
            create.join(10)
        assert "error" not in create_outcome
        assert store.read(Person)["id"].tolist() == [1, 2]


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_threads_overlapping_on_a_shared_connection_keep_every_create(request, kind):
    """The README's engine for threads that share an in-memory database (and a StaticPool on PostgreSQL),
    with 8 threads creating, reading and querying at once, in a process of its own: a crash fails the test,
    and every create reported as done is stored."""
    command = [sys.executable, "-m", "tests.sql.shared_connection_threads"]
    if kind == "postgresql":
        command.append(request.getfixturevalue("postgres_engine").url.render_as_string(hide_password=False))
    completed = subprocess.run(command, cwd=REPO, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, f"exit status {completed.returncode}: {completed.stderr[-3000:]}"
    outcome = json.loads(completed.stdout.splitlines()[-1])
    assert outcome["failures"] == []
    assert outcome["reported"] == [200] * 8
    assert outcome["stored"] == 1600


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sqlite3 takes autocommit=True from Python 3.12 on")
async def test_query_leaves_a_sqlite_connection_in_driver_autocommit_as_it_was(tmp_path):
    """On a connection opened with autocommit=True the driver's rollback does nothing, so a transaction that
    query opened there would stay open: the next create would never become visible to other connections."""
    path = tmp_path / "autocommit.db"
    engine = sqlalchemy.create_engine(
        f"sqlite:///{path}", connect_args={"autocommit": True}, pool_size=1, max_overflow=0
    )
    with store_over_fresh_tables(engine) as store:
        assert (await store.query("SELECT count(*) AS n FROM tovu_person"))["n"].tolist() == [0]
        store.create(Person(id=1, name="ada", age=36))
        with closing(sqlite3.connect(path)) as other:
            assert other.execute("SELECT id, full_name FROM tovu_person").fetchall() == [(1, "ada")]
        # What the README says of such a connection: each statement commits itself, so query cannot undo it.
        await store.query("DELETE FROM tovu_person RETURNING id")
        assert all_rows(engine) == []


class HostCursor(psycopg.Cursor):
    """A host's cursor whose own statement sending leaves out the force_extended option."""

    def _execute_send(self, query, *, binary=None):
        return super()._execute_send(query, binary=binary)


# psycopg's own cursor as releases before 3.1 made it, without the force_extended option.
CursorBeforeTheHook = type(
    "Cursor", (HostCursor,), {"__module__": "psycopg", "_execute_send": HostCursor._execute_send}
)


def plain_function_cursor(connection, **kwargs):
    return psycopg.Cursor(connection, **kwargs)


@pytest.mark.parametrize(
    "cursor_factory, message",
    [
        (CursorBeforeTheHook, "query needs psycopg 3.1, 3.2 or 3.3 on PostgreSQL: the cursor class "
         "Cursor of the installed psycopg"),
        (HostCursor, "query needs the cursor class HostCursor to take psycopg's force_extended option when it "
         "sends a statement, which keeps a text of several statements from running: its own statement sending "
         "(tests.sql.test_store.HostCursor._execute_send) takes none"),
        (plain_function_cursor, "query needs the connection's cursor_factory to be a psycopg cursor class, not "
         "<function plain_function_cursor"),
    ],
    ids=["old-psycopg", "host-class", "plain-function"],
)
async def test_query_refuses_cursors_it_cannot_keep_from_committing(postgres_engine, caplog, cursor_factory, message):
    engine = postgres_engine_with_cursors(postgres_engine.url, cursor_factory)
    with store_over_fresh_tables(engine) as store:
        store.create(Person(id=1, name="ada", age=36))
        with pytest.raises(RuntimeError) as failure:
            await store.query("DELETE FROM tovu_person; COMMIT")
        assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, Exception)
        assert str(failure.value).startswith(f"{UNEXPECTED_ERROR_MSG}: {message}")
        assert all_rows(engine) == [(1, "ada", 36, True)]
        assert store.read(Person)["name"].tolist() == ["ada"]  # the other operations are unaffected


def read_only_sqlite_engine(path, how: str) -> sqlalchemy.Engine:
    """What the README advises for untrusted SQL on SQLite: the file opened read-only, or `query_only` set as
    each connection opens."""
    if how == "mode=ro":
        return sqlalchemy.create_engine(f"sqlite:///file:{path}?mode=ro&uri=true")
    engine = sqlalchemy.create_engine(f"sqlite:///{path}")

    @event.listens_for(engine, "connect")
    def read_only(dbapi_connection, record):
        dbapi_connection.execute("PRAGMA query_only = 1")

    return engine


@pytest.mark.parametrize("how", ["mode=ro", "query_only"])
async def test_untrusted_sql_on_a_read_only_sqlite_connection_changes_nothing(tmp_path, how):
    """Not even a query that first turns query_only off: the connection it did that on is replaced."""
    path = tmp_path / "shared.db"
    writable = sqlalchemy.create_engine(f"sqlite:///{path}")
    with store_over_fresh_tables(writable) as writer:
        writer.create(Person(id=1, name="ada", age=36))
    engine = read_only_sqlite_engine(path, how)
    store = SQLAlchemySQLDataStore(engine)
    try:
        with pytest.raises(RuntimeError, match="does not return rows"):
            await store.query("PRAGMA query_only = 0")
        for sql in ("DELETE FROM tovu_person RETURNING id", "CREATE TABLE tovu_made (x integer)"):
            with pytest.raises(RuntimeError, match="attempt to write a readonly database"):
                await store.query(sql)
        assert (await store.query("SELECT full_name FROM tovu_person"))["full_name"].tolist() == ["ada"]
    finally:
        engine.dispose()
    assert all_rows(writable) == [(1, "ada", 36, True)]
    writable.dispose()


async def test_a_pragma_stays_on_a_shared_in_memory_sqlite_connection():
    """What the README says: a connection that cannot be replaced without losing the database keeps what a
    PRAGMA set; reading PRAGMAs is plain."""
    engine = shared_connection_engine("sqlite")
    with store_over_fresh_tables(engine) as store:
        frame = await store.query("PRAGMA table_info(tovu_person)")
        assert frame["name"].tolist() == ["id", "full_name", "age", "active"]
        with pytest.raises(RuntimeError, match="does not return rows"):
            await store.query("PRAGMA query_only = 1")
        with pytest.raises(RuntimeError, match="attempt to write a readonly database"):
            store.create(Person(id=1, name="ada", age=36))


async def test_what_query_cannot_undo_on_postgresql(postgres_engine):
    """What the README says stays on PostgreSQL after a query: a sequence's new position, a session advisory
    lock (held by the pooled connection) and a prepared statement."""
    engine = sqlalchemy.create_engine(postgres_engine.url, pool_size=1, max_overflow=0)
    with store_over_fresh_tables(engine) as store:
        await store.query("SELECT setval('tovu_person_id_seq', 100) AS n")
        assert (await store.query("SELECT nextval('tovu_person_id_seq') AS n"))["n"].tolist() == [101]
        assert (await store.query("SELECT nextval('tovu_person_id_seq') AS n"))["n"].tolist() == [102]

        await store.query("SELECT pg_advisory_lock(4242) AS locked")
        with postgres_engine.connect() as other:
            assert other.execute(sqlalchemy.text("SELECT pg_try_advisory_lock(4242)")).scalar() is False
            other.execute(sqlalchemy.text("SELECT pg_advisory_unlock_all()"))

        with pytest.raises(RuntimeError, match="This result object does not return rows"):
            await store.query("PREPARE tovu_kept AS SELECT 7 AS seven")
        assert (await store.query("EXECUTE tovu_kept"))["seven"].tolist() == [7]
