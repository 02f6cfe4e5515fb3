"""A SQLite database locked by another connection: what a write that fails leaves behind."""

from __future__ import annotations

import sqlite3
from contextlib import closing

import pytest
import sqlalchemy

from tests.sql.conftest import PEOPLE, Base, Person
from tests.sql.helpers import assert_reported
from tovu_datastore.sql_data_store import QueryFilter, SQLAlchemySQLDataStore
from tovu_datastore.sql_data_store.constants import CREATE_ERROR_MSG, DELETE_ERROR_MSG, UPDATE_ERROR_MSG

WRITES = [
    pytest.param(lambda store: store.create(Person(id=5, name="eve", age=50)), CREATE_ERROR_MSG, id="create"),
    pytest.param(lambda store: store.update(Person, {"age": 0}), UPDATE_ERROR_MSG, id="update"),
    pytest.param(lambda store: store.delete(Person, QueryFilter(conditions={"id": 1})), DELETE_ERROR_MSG, id="delete"),
]


@pytest.mark.parametrize("write, message", WRITES)
def test_a_commit_refused_by_a_reader_leaves_nothing_behind(tmp_path, caplog, write, message):
    path = tmp_path / "locked.db"
    # A short busy time-out: the reader below holds its lock until it is told to let go, whatever the wait.
    engine = sqlalchemy.create_engine(f"sqlite:///{path}", connect_args={"timeout": 0.05})
    Base.metadata.create_all(engine)
    store = SQLAlchemySQLDataStore(engine)
    store.create([Person(id=i, name=n, age=a, active=act) for i, n, a, act in PEOPLE])

    with closing(sqlite3.connect(path, isolation_level=None, timeout=0)) as reader:
        reader.execute("BEGIN")
        reader.execute("SELECT * FROM tovu_person").fetchall()  # holds the database until the COMMIT below
        with pytest.raises(RuntimeError) as failure:
            write(store)  # its statement runs; its COMMIT waits for the reader and gives up
        assert "database is locked" in str(failure.value)
        assert_reported(failure, caplog, message, sqlalchemy.exc.SQLAlchemyError)
        reader.execute("COMMIT")

    with closing(sqlite3.connect(path, isolation_level=None, timeout=0)) as other:
        other.execute("INSERT INTO tovu_person VALUES (9, 'zed', 9, 1)")  # the database is not left locked
        other.execute("DELETE FROM tovu_person WHERE id = 9")
    store.create(Person(id=6, name="fay", age=60))  # the next write on the store's connection
    with closing(sqlite3.connect(path)) as check:
        assert check.execute("SELECT * FROM tovu_person ORDER BY id").fetchall() == [*PEOPLE, (6, "fay", 60, 1)]
    engine.dispose()
