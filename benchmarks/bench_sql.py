"""SQL store: read and query of 10k rows through the store against pandas.read_sql of the same select or text.

Runs on a SQLite file always, and on PostgreSQL when TOVU_TEST_POSTGRES_URL is set (``make bench``).
"""

from __future__ import annotations

import asyncio
import os
import tempfile
from pathlib import Path

import pandas as pd
import sqlalchemy
from sqlalchemy import String, select, text
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

from benchmarks.timing import best_interleaved, show
from tovu_datastore.sql_data_store import SQLAlchemySQLDataStore

ROWS = 10_000


class Base(DeclarativeBase):
    pass


class Reading(Base):
    __tablename__ = "tovu_bench_reading"

    id: Mapped[int] = mapped_column(primary_key=True)
    sensor: Mapped[str] = mapped_column(String(20))
    value: Mapped[float]
    valid: Mapped[bool]


def _compare(label: str, engine: sqlalchemy.Engine) -> None:
    Base.metadata.drop_all(engine)
    Base.metadata.create_all(engine)
    store = SQLAlchemySQLDataStore(engine)
    store.create([Reading(id=i, sensor=f"s{i % 50}", value=i * 0.5, valid=i % 3 != 0) for i in range(ROWS)])

    statement = select(Reading.id, Reading.sensor, Reading.value, Reading.valid)
    through_store = store.read(Reading)
    reference_frame = pd.read_sql(statement, engine)
    assert len(through_store) == len(reference_frame) == ROWS

    reference, mine = best_interleaved(lambda: pd.read_sql(statement, engine), lambda: store.read(Reading), 3)
    show(f"pandas.read_sql, {ROWS} rows ({label})", reference)
    show(f"store.read, {ROWS} rows ({label})", mine, reference, "pandas.read_sql")

    sql = "SELECT id, sensor, value, valid FROM tovu_bench_reading WHERE value >= :low"
    through_query = asyncio.run(store.query(sql, {"low": 0}))
    assert len(through_query) == len(pd.read_sql(text(sql), engine, params={"low": 0})) == ROWS
    reference, mine = best_interleaved(
        lambda: pd.read_sql(text(sql), engine, params={"low": 0}),
        lambda: asyncio.run(store.query(sql, {"low": 0})),
        3,
    )
    show(f"pandas.read_sql of the text, {ROWS} rows ({label})", reference)
    show(f"store.query, {ROWS} rows ({label})", mine, reference, "pandas.read_sql")
    Base.metadata.drop_all(engine)
    engine.dispose()


def run() -> None:
    with tempfile.TemporaryDirectory() as directory:
        _compare("SQLite file", sqlalchemy.create_engine(f"sqlite:///{Path(directory) / 'bench.db'}"))
    url = os.environ.get("TOVU_TEST_POSTGRES_URL")
    if url:
        _compare("PostgreSQL", sqlalchemy.create_engine(url))
    else:
        print("PostgreSQL skipped: TOVU_TEST_POSTGRES_URL is not set (run with `make bench`)")
