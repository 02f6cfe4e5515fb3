"""NumPy numbers handed to the store, such as those of the frames it returns, are sent as the numbers they hold."""

from __future__ import annotations

from datetime import datetime

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy import Float, ForeignKey
from sqlalchemy.orm import Mapped, mapped_column, relationship
from sqlalchemy.orm.exc import DetachedInstanceError

from tests.sql.conftest import PEOPLE, Base, Person, all_rows
from tests.sql.helpers import assert_reported
from tovu_datastore.sql_data_store import QueryFilter, QueryOptions
from tovu_datastore.sql_data_store.constants import CREATE_ERROR_MSG


class Item(Base):
    __tablename__ = "tovu_np_item"

    id: Mapped[int] = mapped_column(primary_key=True)
    qty: Mapped[int]
    weight: Mapped[float] = mapped_column(Float)
    ok: Mapped[bool]


class Crate(Base):
    __tablename__ = "tovu_np_crate"

    id: Mapped[int] = mapped_column(primary_key=True)
    item_id: Mapped[int] = mapped_column(ForeignKey("tovu_np_item.id"))
    item: Mapped[Item] = relationship()


def stored(engine) -> list[tuple]:
    """Each item as stored: on SQLite with the storage class of every value, which shows a value kept as bytes."""
    if engine.dialect.name == "sqlite":
        sql = "SELECT id, typeof(id), qty, typeof(qty), weight, typeof(weight), ok, typeof(ok) FROM tovu_np_item"
    else:
        sql = "SELECT id, qty, weight, ok FROM tovu_np_item"
    with engine.connect() as connection:
        return sorted(tuple(row) for row in connection.exec_driver_sql(sql))


def expected(engine, *items: tuple) -> list[tuple]:
    if engine.dialect.name == "sqlite":
        return sorted((i, "integer", q, "integer", w, "real", int(ok), "integer") for i, q, w, ok in items)
    return sorted(items)


def read_back(people, column: str, row: int):
    """The value of `column` in the `row`th row of the store's own frame of PEOPLE, a NumPy scalar."""
    value = people.read(Person, options=QueryOptions(order_by="id"))[column].iloc[row]
    assert isinstance(value, np.generic)
    return value


async def query_name(people, id_) -> list[str]:
    return (await people.query("SELECT full_name FROM tovu_person WHERE id = :id", {"id": id_}))["full_name"].tolist()


@pytest.mark.parametrize(
    "operation, rows",
    [
        (lambda people: people.update(Person, {"age": read_back(people, "age", 3)},
                                      QueryFilter(conditions={"id": read_back(people, "id", 0)})),
         [(1, "ada", 41, True), *PEOPLE[1:]]),
        (lambda people: people.update(Person, {"active": read_back(people, "active", 1)},
                                      QueryFilter(conditions={"age": read_back(people, "age", 0)})),
         [(1, "ada", 36, False), PEOPLE[1], (3, "cy", 36, False), PEOPLE[3]]),
        (lambda people: people.delete(Person, QueryFilter(conditions={"id": read_back(people, "id", 1)})),
         [PEOPLE[0], *PEOPLE[2:]]),
        (lambda people: people.read(Person, QueryFilter(conditions={"id": read_back(people, "id", 1)})),
         PEOPLE),
    ],
    ids=["update-by-id", "update-by-age", "delete-by-id", "read-by-id"],
)
def test_numbers_read_back_reach_their_rows(people, engine, operation, rows):
    result = operation(people)
    if result is not None:  # a read
        assert result.values.tolist() == [list(PEOPLE[1])]
    assert all_rows(engine) == rows


async def test_query_parameters_read_back(people, engine):
    assert await query_name(people, read_back(people, "id", 1)) == ["bob"]
    assert await query_name(people, np.int32(3)) == ["cy"]
    if engine.dialect.name == "sqlite":  # what the host runs on the engine itself binds as the driver does
        with engine.connect() as connection:
            assert connection.exec_driver_sql("SELECT typeof(?)", (np.int64(2),)).scalar() == "blob"


NUMPY_VALUES = [  # the id, qty, weight and ok given, each with the Python value it holds
    pytest.param(np.int64(3), np.int64(7), np.float64(0.5), np.bool_(False), id="int64-float64"),
    pytest.param(np.int32(3), np.int32(7), np.float32(0.5), np.bool_(True), id="int32-float32"),
    pytest.param(np.uint64(3), np.uint16(7), np.float16(0.5), np.True_, id="unsigned-float16"),
    pytest.param(np.array(3), np.array(7, dtype=np.int8), np.array(0.5), np.array(False), id="no-dimension-arrays"),
]


@pytest.mark.parametrize("id_, qty, weight, ok", NUMPY_VALUES)
def test_create_stores_numbers(store, engine, id_, qty, weight, ok):
    item = Item(id=id_, qty=qty, weight=weight, ok=ok)
    store.create(item)
    assert stored(engine) == expected(engine, (3, 7, 0.5, bool(ok)))
    with pytest.raises(DetachedInstanceError):  # committed, the instance's attributes are expired as usual
        item.qty


@pytest.fixture
def item(store):
    """The store, with one item of plain Python values committed."""
    store.create(Item(id=3, qty=1, weight=0.0, ok=True))
    return store


@pytest.mark.parametrize("id_, qty, weight, ok", NUMPY_VALUES)
def test_update_writes_numbers_where_numbers_match(item, engine, id_, qty, weight, ok):
    item.update(Item, {"qty": qty, "weight": weight, "ok": ok}, QueryFilter(conditions={"id": id_}))
    assert stored(engine) == expected(engine, (3, 7, 0.5, bool(ok)))
    item.update(Item, [("qty", qty[()] + 1)], QueryFilter(conditions={"qty": qty, "ok": ok}),
                update_args={"preserve_parameter_order": True})
    assert stored(engine) == expected(engine, (3, 8, 0.5, bool(ok)))


def test_update_values_computed_from_numbers_read_back(item, engine):
    """An update value that is an expression over a NumPy number (a quantity added from a frame) adds the number."""
    step = item.read(Item)["qty"].iloc[0]  # 1, a NumPy integer
    item.update(Item, {"qty": Item.qty + step, "weight": Item.weight + step / 2}, QueryFilter(conditions={"id": 3}))
    item.update(Item, {Item.qty: sqlalchemy.literal(step * 5) + Item.qty}, QueryFilter(conditions={"qty": step + 1}))
    assert stored(engine) == expected(engine, (3, 7, 0.5, True))


@pytest.mark.parametrize("id_, qty, weight, ok", NUMPY_VALUES)
async def test_read_query_and_delete_match_numbers(item, engine, id_, qty, weight, ok):
    item.update(Item, {"qty": 7, "weight": 0.5, "ok": bool(ok)})
    conditions = {"id": id_, "qty": qty, "weight": weight, "ok": ok}
    assert item.read(Item, QueryFilter(conditions=conditions))["id"].tolist() == [3]
    frame = await item.query(
        "SELECT id FROM tovu_np_item WHERE id = :id AND qty = :qty AND weight = :weight AND ok = :ok", conditions
    )
    assert frame["id"].tolist() == [3]
    item.delete(Item, QueryFilter(conditions=conditions))
    assert stored(engine) == []


def test_created_instances_and_those_they_cascade_to(store, engine, caplog):
    store.create(Crate(id=np.int64(1), item=Item(id=np.int64(5), qty=np.int32(2), weight=np.float32(1), ok=np.True_)))
    assert stored(engine) == expected(engine, (5, 2, 1.0, True))
    with engine.connect() as connection:
        assert connection.exec_driver_sql("SELECT id, item_id FROM tovu_np_crate").fetchall() == [(1, 5)]

    # A failed create leaves the host's instance holding the values it was given.
    values = {"id": np.int64(5), "qty": np.int64(9), "weight": np.float32(2), "ok": np.False_}
    duplicate = Item(**values)
    with pytest.raises(RuntimeError) as failure:
        store.create(duplicate)
    assert_reported(failure, caplog, CREATE_ERROR_MSG, sqlalchemy.exc.SQLAlchemyError)
    assert all(getattr(duplicate, key) is value for key, value in values.items())
    assert stored(engine) == expected(engine, (5, 2, 1.0, True))


class Event(Base):
    __tablename__ = "tovu_np_event"

    id: Mapped[int] = mapped_column(primary_key=True)
    at: Mapped[datetime | None]
    weight: Mapped[float | None] = mapped_column(Float)


MISSING_DATETIMES = [
    pytest.param(pd.NaT, id="pandas-NaT"),
    pytest.param(np.datetime64("NaT", "D"), id="datetime64-day-NaT"),
    pytest.param(np.datetime64("NaT", "ns"), id="datetime64-ns-NaT"),
    pytest.param(np.array(np.datetime64("NaT", "s")), id="no-dimension-array"),
]


def stored_events(engine) -> list[tuple]:
    with engine.connect() as connection:
        return [tuple(row) for row in connection.execute(sqlalchemy.select(Event.__table__).order_by("id"))]


@pytest.mark.parametrize("missing", MISSING_DATETIMES)
async def test_a_missing_datetime_is_sent_as_null(store, engine, missing):
    at = datetime(2024, 5, 1, 12, 30)
    store.create([Event(id=1, at=at, weight=1.0), Event(id=2, at=None, weight=2.0)])
    record = store.read(Event, options=QueryOptions(order_by="id")).to_dict("records")[1]
    assert record["at"] is pd.NaT  # the store's own frame gives a missing datetime as NaT

    store.update(Event, {"at": missing}, QueryFilter(conditions={"id": 1}))
    store.create([Event(**{**record, "id": 3}), Event(id=4, at=missing, weight=4.0)])
    store.update(Event, {"weight": 0.5}, QueryFilter(conditions={"at": missing, "id": 4}))
    assert stored_events(engine) == [(1, None, 1.0), (2, None, 2.0), (3, None, 2.0), (4, None, 0.5)]
    assert sorted(store.read(Event, QueryFilter(conditions={"at": missing}))["id"]) == [1, 2, 3, 4]
    insert = "INSERT INTO tovu_np_event (id, at) VALUES (:id, :at) RETURNING at"  # rolled back by query
    returned = await store.query(insert, {"id": 5, "at": missing})
    assert returned["at"].isna().tolist() == [True]


async def test_nan_of_a_float_column_is_left_to_the_database(store, engine):
    """A NaN handed back is sent as NaN: PostgreSQL stores NaN, SQLite stores NULL."""
    store.create(Event(id=1, at=None, weight=np.float64("nan")))
    store.update(Event, {"weight": np.nan}, QueryFilter(conditions={"id": 1}))
    weight = stored_events(engine)[0][2]
    if engine.dialect.name == "postgresql":
        assert np.isnan(weight)
    else:
        assert weight is None


class Label(Base):
    __tablename__ = "tovu_np_label"

    id: Mapped[int] = mapped_column(primary_key=True)
    text: Mapped[str | None] = mapped_column(sqlalchemy.String(20))
    count: Mapped[int | None]
    weight: Mapped[float | None] = mapped_column(Float)


def stored_labels(engine) -> list[tuple]:
    with engine.connect() as connection:
        return [tuple(row) for row in connection.execute(sqlalchemy.select(Label.__table__).order_by("id"))]


@pytest.mark.parametrize("synchronize_session", ["auto", "fetch", False])
def test_missing_text_and_whole_numbers_read_back_as_nan_are_sent_as_null(store, engine, synchronize_session):
    """The store's own frame gives a missing text or whole number as NaN; handed back for such a column it is sent
    as NULL (PostgreSQL stored the text "NaN", or refused the number), and a condition on it matches the rows that
    miss the value, as for a missing datetime."""
    store.create([Label(id=1, text="a", count=1, weight=1.0), Label(id=2, text=None, count=None, weight=2.0)])
    record = store.read(Label, options=QueryOptions(order_by="id")).to_dict("records")[1]
    missing_text, missing_count = record["text"], record["count"]
    assert all(isinstance(value, float) and np.isnan(value) for value in (missing_text, missing_count))

    store.create(Label(**{**record, "id": 3}))
    store.update(Label, {"text": missing_text, "count": np.float64(missing_count)}, QueryFilter(conditions={"id": 1}))
    assert stored_labels(engine) == [(1, None, None, 1.0), (2, None, None, 2.0), (3, None, None, 2.0)]
    for column, value in [("text", missing_text), ("count", np.float64(missing_count))]:
        assert sorted(store.read(Label, QueryFilter(conditions={column: value}))["id"]) == [1, 2, 3]
    store.update(
        Label, {"weight": 0.5}, QueryFilter(conditions={"text": missing_text, "id": 2}),
        synchronize_session=synchronize_session,
    )
    store.delete(
        Label, QueryFilter(conditions={"count": missing_count, "id": 3}), synchronize_session=synchronize_session
    )
    assert stored_labels(engine) == [(1, None, None, 1.0), (2, None, None, 0.5)]
