"""SQL store on a SQLite file: create, read with a filter and options, update, delete, a raw query."""

import logging
import tempfile
from pathlib import Path

from sqlalchemy import String
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

from tovu_datastore.sql_data_store import QueryFilter, QueryOptions, SQLAlchemySQLDataStore


class Base(DeclarativeBase):
    pass


class Book(Base):
    __tablename__ = "books"

    id: Mapped[int] = mapped_column(primary_key=True)
    title: Mapped[str] = mapped_column(String(80))
    year: Mapped[int]
    shelf: Mapped[str] = mapped_column(String(10))


async def run() -> None:
    # The store logs every failure at error level; this tour prints the one it provokes itself.
    logging.getLogger("SQLAlchemySQLDataStore").addHandler(logging.NullHandler())
    with tempfile.TemporaryDirectory() as directory:
        store = SQLAlchemySQLDataStore(f"sqlite:///{Path(directory) / 'library.db'}")
        engine = store.db().get_bind()
        Base.metadata.create_all(engine)

        store.create(
            [
                Book(id=1, title="Dune", year=1965, shelf="A"),
                Book(id=2, title="Neuromancer", year=1984, shelf="B"),
                Book(id=3, title="Hyperion", year=1989, shelf="A"),
            ]
        )
        shelf_a = store.read(
            Book,
            QueryFilter(conditions={"shelf": "A"}),
            QueryOptions(columns=["title", "year"], order_by="year", order_desc=True, limit=5),
        )
        print(f"shelf A, newest first:\n{shelf_a.to_string(index=False)}")

        store.update(Book, {"shelf": "C"}, QueryFilter(conditions={"title": "Dune"}))
        store.delete(Book, QueryFilter(conditions={"id": 2}))
        try:
            store.delete(Book)
        except RuntimeError as error:
            print(f"delete without filters refused: {error}")

        per_shelf = await store.query(
            "SELECT shelf, count(*) AS books FROM books WHERE year >= :since GROUP BY shelf ORDER BY shelf",
            {"since": 1900},
        )
        print(f"raw query, books per shelf:\n{per_shelf.to_string(index=False)}")
        engine.dispose()
