"""The process-wide engine and session registry."""

import threading

import pytest
import sqlalchemy
from sqlalchemy.exc import ArgumentError
from sqlalchemy.orm import Mapped, mapped_column

from tovu_datastore.sql_data_store.adapter.sqlalchemy_adapter import SQLAlchemyAdapter


class Note(SQLAlchemyAdapter.base):
    __tablename__ = "tovu_note"

    id: Mapped[int] = mapped_column(primary_key=True)


@pytest.fixture
def sqlite_url(tmp_path):
    yield f"sqlite:///{tmp_path / 'adapter.db'}"
    if SQLAlchemyAdapter.engine is not None:
        SQLAlchemyAdapter.engine.dispose()


def test_initialize_from_url_builds_engine_and_thread_scoped_sessions(sqlite_url):
    SQLAlchemyAdapter.initialize(sqlite_url)
    engine = SQLAlchemyAdapter.engine
    assert engine.pool.size() == 50 and engine.pool._max_overflow == 0

    session = SQLAlchemyAdapter.db()
    assert SQLAlchemyAdapter.db() is session
    assert session.get_bind() is engine
    assert session.autoflush is True
    other = []
    thread = threading.Thread(target=lambda: other.append(SQLAlchemyAdapter.db()))
    thread.start()
    thread.join()
    assert other[0] is not session


def test_latest_initialization_wins_and_earlier_registry_keeps_its_engine(sqlite_url, tmp_path):
    base = SQLAlchemyAdapter.base
    SQLAlchemyAdapter.initialize(sqlite_url)
    first_engine, first_db = SQLAlchemyAdapter.engine, SQLAlchemyAdapter.db
    second_engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'second.db'}")
    SQLAlchemyAdapter().initialize(second_engine, autoflush=False)  # through an instance: still the class

    assert SQLAlchemyAdapter.engine is second_engine and SQLAlchemyAdapter.db is not first_db
    assert first_db().get_bind() is first_engine
    assert SQLAlchemyAdapter.db().autoflush is False
    assert SQLAlchemyAdapter.base is base
    # The query property on the base follows the registry installed last.
    Note.metadata.create_all(second_engine)
    assert Note.query.session is SQLAlchemyAdapter.db()
    assert Note.query.count() == 0
    SQLAlchemyAdapter.db.remove()
    first_engine.dispose()


def test_refused_url_leaves_the_adapter_as_it_was(sqlite_url):
    SQLAlchemyAdapter.initialize(sqlite_url)

    def state():  # the query property itself, not the query it yields
        return SQLAlchemyAdapter.engine, SQLAlchemyAdapter.db, vars(SQLAlchemyAdapter.base)["query"]

    before = state()
    with pytest.raises(ArgumentError):
        SQLAlchemyAdapter.initialize("not a database url")
    assert state() == before
