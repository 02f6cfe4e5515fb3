"""Fixtures of the SQL store tests: the same tests run on a SQLite file and on the suite's PostgreSQL."""

from __future__ import annotations

import pytest
import sqlalchemy
from sqlalchemy import String
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

from tests.support.env import required_env
from tovu_datastore.sql_data_store import SQLAlchemySQLDataStore


class Base(DeclarativeBase):
    pass


class Person(Base):
    __tablename__ = "tovu_person"

    id: Mapped[int] = mapped_column(primary_key=True)
    # The attribute and the database column have different names on purpose.
    name: Mapped[str] = mapped_column("full_name", String(40))
    age: Mapped[int]
    active: Mapped[bool] = mapped_column(default=True)


PEOPLE = [(1, "ada", 36, True), (2, "bob", 25, False), (3, "cy", 36, True), (4, "dee", 41, False)]


@pytest.fixture(scope="session")
def postgres_engine():
    engine = sqlalchemy.create_engine(required_env("TOVU_TEST_POSTGRES_URL"), pool_size=20, max_overflow=10)
    yield engine
    engine.dispose()


@pytest.fixture(params=["sqlite", "postgresql"])
def engine(request, tmp_path):
    """An engine on an empty `tovu_person` table."""
    if request.param == "sqlite":
        engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'store.db'}")
    else:
        engine = request.getfixturevalue("postgres_engine")
    Base.metadata.drop_all(engine)
    Base.metadata.create_all(engine)
    yield engine
    if request.param == "sqlite":
        engine.dispose()


@pytest.fixture
def store(engine):
    return SQLAlchemySQLDataStore(engine)


@pytest.fixture
def people(store):
    """The store, with the four PEOPLE rows committed."""
    store.create([Person(id=i, name=n, age=a, active=act) for i, n, a, act in PEOPLE])
    return store


def all_rows(engine) -> list[tuple]:
    """Every row of `tovu_person`, read past the store, ordered by id."""
    with engine.connect() as connection:
        return [tuple(row) for row in connection.execute(sqlalchemy.select(Person.__table__).order_by("id"))]
