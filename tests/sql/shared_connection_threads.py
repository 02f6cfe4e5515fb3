"""Threads that overlap on one shared connection, as the README advises for an in-memory database.

Run as a program (``python -m tests.sql.shared_connection_threads [URL]``) so that a crash of the process is
seen by the test that starts it. Without a URL the engine is the README's in-memory SQLite one; with one, a
StaticPool engine on that database. Each of 8 threads creates 200 rows, one at a time, with a read after every
fifth create and a query after every tenth. The program prints, as JSON, how many creates each thread saw
reported as done, the failures it met and how many rows the table holds at the end.
"""

from __future__ import annotations

import asyncio
import json
import sys
import threading

import sqlalchemy
from sqlalchemy import String
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column
from sqlalchemy.pool import StaticPool

from tovu_datastore.sql_data_store import QueryFilter, SQLAlchemySQLDataStore

THREADS = 8
CREATES = 200


class Base(DeclarativeBase):
    pass


class Note(Base):
    __tablename__ = "tovu_shared_note"

    id: Mapped[int] = mapped_column(primary_key=True)
    writer: Mapped[int]
    body: Mapped[str] = mapped_column(String(40))


def shared_engine(url: str | None) -> sqlalchemy.Engine:
    if url is None:  # the README's engine
        return sqlalchemy.create_engine("sqlite://", poolclass=StaticPool, connect_args={"check_same_thread": False})
    return sqlalchemy.create_engine(url, poolclass=StaticPool)


def main(url: str | None) -> None:
    engine = shared_engine(url)
    Base.metadata.drop_all(engine)
    Base.metadata.create_all(engine)
    store = SQLAlchemySQLDataStore(engine)
    reported = [0] * THREADS
    failures: list[str] = []
    start = threading.Barrier(THREADS)

    def work(writer: int) -> None:
        start.wait()
        for i in range(CREATES):
            try:
                store.create(Note(writer=writer, body=f"{writer}-{i}"))
                reported[writer] += 1
                if i % 5 == 4:
                    store.read(Note, QueryFilter(conditions={"writer": writer}))
                if i % 10 == 9:
                    asyncio.run(store.query("SELECT count(*) AS n FROM tovu_shared_note"))
            except Exception as error:  # counted and reported to the test
                failures.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=work, args=(writer,)) for writer in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    with engine.connect() as connection:
        stored = connection.execute(sqlalchemy.text("SELECT count(*) FROM tovu_shared_note")).scalar()
    Base.metadata.drop_all(engine)
    engine.dispose()
    print(json.dumps({"reported": reported, "failures": failures[:20], "stored": stored}))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
