"""update, delete and read of classes whose rows lie in several tables (joined-table inheritance), checked
against what the ORM does with the same classes: loading instances, changing or deleting them, selecting the
class."""

from __future__ import annotations

import datetime
import sqlite3
import threading
import time

import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy import ForeignKey, String, event, select
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, aliased, mapped_column, relationship

from tests.sql.helpers import assert_reported
from tovu_datastore.sql_data_store import QueryFilter, QueryOptions, SQLAlchemySQLDataStore
from tovu_datastore.sql_data_store.constants import DELETE_ERROR_MSG, UNEXPECTED_ERROR_MSG


class Base(DeclarativeBase):
    pass


class Staff(Base):
    """The base of the hierarchy: Staff <- Engineer <- Lead, Engineer <- Senior (single-table), Staff <- Manager."""

    __tablename__ = "tovu_staff"

    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String(40))
    kind: Mapped[str] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "staff"}


class Engineer(Staff):
    __tablename__ = "tovu_staff_engineer"

    id: Mapped[int] = mapped_column(ForeignKey("tovu_staff.id"), primary_key=True)
    # Stored as "grade": the frame and the update name the attribute.
    level: Mapped[str | None] = mapped_column("grade", String(20))
    __mapper_args__ = {"polymorphic_identity": "engineer"}


class Lead(Engineer):
    __tablename__ = "tovu_staff_lead"

    id: Mapped[int] = mapped_column(ForeignKey("tovu_staff_engineer.id"), primary_key=True)
    team: Mapped[str | None] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_identity": "lead"}


class Senior(Engineer):
    """A single-table subclass inside the hierarchy: its rows are told apart by the base table's `kind`."""

    __mapper_args__ = {"polymorphic_identity": "senior"}


class Manager(Staff):
    __tablename__ = "tovu_staff_manager"

    id: Mapped[int] = mapped_column(ForeignKey("tovu_staff.id"), primary_key=True)
    budget: Mapped[int | None]
    __mapper_args__ = {"polymorphic_identity": "manager"}


def staff():
    return [
        Staff(id=1, name="ada"),
        Engineer(id=2, name="ada", level="j"),
        Engineer(id=3, name="bob", level="j"),
        Lead(id=4, name="ada", level="j", team="core"),
        Lead(id=5, name="cy", level="m", team="web"),
        Senior(id=6, name="ada", level="m"),
        Manager(id=7, name="ada", budget=5),
        Manager(id=8, name="dee", budget=9),
    ]


@pytest.fixture
def hierarchy(engine, store):
    """The store, with the staff rows committed in the hierarchy's tables."""
    Base.metadata.drop_all(engine)
    Base.metadata.create_all(engine)
    store.create(staff())
    yield store
    Base.metadata.drop_all(engine)


def table_rows(engine_or_session) -> dict[str, list[tuple]]:
    """Every row of every table of the hierarchy, by table, read past the store and the ORM."""
    rows = {}
    for table in Base.metadata.sorted_tables:
        statement = select(table).order_by(*table.primary_key.columns)
        if isinstance(engine_or_session, Session):
            rows[table.name] = [tuple(row) for row in engine_or_session.execute(statement)]
        else:
            with engine_or_session.connect() as connection:
                rows[table.name] = [tuple(row) for row in connection.execute(statement)]
    return rows


def orm_outcome(engine, change) -> dict[str, list[tuple]]:
    """The tables as the ORM leaves them after `change(session)` (rolled back afterwards)."""
    with Session(engine) as session:
        change(session)
        session.flush()
        rows = table_rows(session)
        session.rollback()
    return rows


def loaded(session, model_class, conditions):
    return session.scalars(select(model_class).filter_by(**(conditions or {}))).all()


@pytest.fixture
def statements(engine):
    sent = []

    def record(connection, cursor, statement, *args):
        sent.append(statement)

    event.listen(engine, "before_cursor_execute", record)
    yield sent
    event.remove(engine, "before_cursor_execute", record)


UPDATES = [  # the class, the filter's conditions, the values
    pytest.param(Engineer, {"name": "ada"}, {"level": "s"}, id="inherited-filter"),
    pytest.param(Engineer, {"name": "ada", "level": "j"}, {"level": "s"}, id="inherited-and-own-filter"),
    pytest.param(Lead, {"name": "ada"}, {"team": "ops"}, id="two-levels-up-filter"),
    pytest.param(Lead, {"level": "m"}, {"team": "ops"}, id="middle-table-filter"),
    pytest.param(Senior, {"name": "ada"}, {"level": "x"}, id="single-table-subclass"),
    pytest.param(Manager, {"name": "ada"}, {"budget": 1}, id="sibling"),
    pytest.param(Engineer, {"id": 4}, {"level": "s"}, id="key-of-a-deeper-row"),
    pytest.param(Staff, {"name": "ada"}, {"name": "ann"}, id="base-polymorphic"),
]


@pytest.mark.parametrize("model_class, conditions, values", UPDATES)
def test_update_changes_the_rows_loading_the_class_gives(hierarchy, engine, model_class, conditions, values):
    def change(session):
        for instance in loaded(session, model_class, conditions):
            for key, value in values.items():
                setattr(instance, key, value)

    expected = orm_outcome(engine, change)
    hierarchy.update(model_class, values, QueryFilter(conditions=conditions))
    assert table_rows(engine) == expected


@pytest.mark.parametrize("synchronize_session", ["evaluate", "fetch", False])
def test_update_with_each_synchronisation(hierarchy, engine, synchronize_session):
    def change(session):
        for instance in loaded(session, Lead, {"name": "ada"}):
            instance.team = "ops"

    expected = orm_outcome(engine, change)
    hierarchy.update(Lead, {"team": "ops"}, QueryFilter(conditions={"name": "ada"}),
                     synchronize_session=synchronize_session)
    assert table_rows(engine) == expected


@pytest.mark.parametrize(
    "model_class, values, held_by",
    [
        pytest.param(Engineer, {"name": "x"}, "kept in the table tovu_staff,", id="base-attribute"),
        pytest.param(Lead, {"level": "x"}, "kept in the table tovu_staff_engineer,", id="middle-attribute"),
        pytest.param(Engineer, {"team": "x", "id": 9}, "held by the tables tovu_staff_engineer and tovu_staff,",
                     id="shared-key"),
        pytest.param(Lead, {Lead.name: "x"}, "kept in the table tovu_staff,", id="attribute-as-key"),
        # Through the base class the key is its table's alone, but the subclasses' rows join theirs to it.
        pytest.param(Staff, {"id": 9}, "held by the tables tovu_staff and tovu_staff_engineer", id="key-of-the-base"),
    ],
)
def test_update_of_another_tables_attribute_is_refused_before_anything_is_written(
    hierarchy, engine, caplog, statements, model_class, values, held_by
):
    before = table_rows(engine)
    statements.clear()
    with pytest.raises(RuntimeError) as failure:
        hierarchy.update(model_class, values, QueryFilter(conditions={"name": "ada"}))
    assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, ValueError)
    assert held_by in str(failure.value)
    assert [statement for statement in statements if "UPDATE" in statement.upper()] == []
    assert table_rows(engine) == before


DELETES = [  # the class, the filter's conditions
    pytest.param(Engineer, {"name": "ada"}, id="inherited-filter"),
    pytest.param(Engineer, {"id": 3}, id="own-key"),
    pytest.param(Engineer, {"id": 4}, id="subclass-through-its-base"),
    pytest.param(Lead, {"name": "ada"}, id="two-levels-up-filter"),
    pytest.param(Lead, {"level": "m"}, id="middle-table-filter"),
    pytest.param(Staff, {"id": 4}, id="deepest-through-the-base"),
    pytest.param(Staff, {"name": "ada"}, id="every-kind-through-the-base"),
    pytest.param(Senior, {"name": "ada"}, id="single-table-subclass"),
    pytest.param(Manager, {"budget": 9}, id="sibling"),
    pytest.param(Engineer, {"name": "nobody"}, id="no-match"),
]


@pytest.mark.parametrize("model_class, conditions", DELETES)
def test_delete_removes_every_part_of_the_rows_loading_the_class_gives(hierarchy, engine, model_class, conditions):
    def change(session):
        for instance in loaded(session, model_class, conditions):
            session.delete(instance)

    expected = orm_outcome(engine, change)
    hierarchy.delete(model_class, QueryFilter(conditions=conditions))
    assert table_rows(engine) == expected
    with Session(engine) as session:  # what is left loads, through the base class and through each class
        assert {staff.id for staff in session.scalars(select(Staff))} == {row[0] for row in expected["tovu_staff"]}
        for each_class in (Engineer, Lead, Senior, Manager):
            session.scalars(select(each_class)).all()


@pytest.mark.parametrize("model_class", [Engineer, Staff])
def test_delete_all_of_a_class(hierarchy, engine, model_class):
    def change(session):
        for instance in loaded(session, model_class, None):
            session.delete(instance)

    expected = orm_outcome(engine, change)
    hierarchy.delete(model_class, allow_delete_all=True)
    assert table_rows(engine) == expected


def test_delete_of_many_rows_takes_them_in_batches(hierarchy, engine):
    hierarchy.create([Lead(id=100 + i, name="many", level="j", team="t") for i in range(1200)])
    hierarchy.delete(Staff, QueryFilter(conditions={"name": "many"}))
    rows = table_rows(engine)
    assert [len(rows[name]) for name in ("tovu_staff", "tovu_staff_engineer", "tovu_staff_lead")] == [8, 5, 2]


def test_delete_of_a_joined_class_is_one_transaction(hierarchy, engine, caplog):
    before = table_rows(engine)
    with pytest.raises(RuntimeError):  # the last statement fails: nothing before it stays
        hierarchy.delete(Engineer, QueryFilter(conditions={"name": "ada"}), synchronize_session="no such strategy")
    assert table_rows(engine) == before


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
@pytest.mark.parametrize(
    "model_class, labels",
    [
        (Engineer, ["id", "name", "kind", "level"]),
        (Lead, ["id", "name", "kind", "level", "team"]),
        (Senior, ["id", "name", "kind", "level"]),
        (Manager, ["id", "name", "kind", "budget"]),
        (Staff, ["id", "name", "kind"]),
    ],
)
def test_read_gives_every_column_of_the_class(hierarchy, engine, model_class, labels, aliasing):
    """The base table's columns first, the key once, each under its attribute's name, with the values that
    pandas reads for the selected class."""
    # pandas names the columns as the database does: the column of `level` is "grade".
    reference = pd.read_sql(select(model_class).order_by(model_class.id), engine).rename(columns={"grade": "level"})
    entity = aliased(model_class) if aliasing else model_class

    frame = hierarchy.read(entity, options=QueryOptions(order_by="id"))
    assert list(frame.columns) == labels
    pd.testing.assert_frame_equal(frame, reference[labels])

    filtered = hierarchy.read(entity, QueryFilter(conditions={"name": "ada"}))
    expected = reference[reference["name"] == "ada"][labels].reset_index(drop=True)
    pd.testing.assert_frame_equal(filtered.sort_values("id").reset_index(drop=True), expected)


def test_ids_read_back_serve_update_and_delete(hierarchy, engine):
    """A service reads the engineers named ada, promotes them by id and then removes them through the base."""
    ids = hierarchy.read(Engineer, QueryFilter(conditions={"name": "ada"}), QueryOptions(columns=["id"]))["id"]
    assert sorted(ids.tolist()) == [2, 4, 6]
    for id_ in ids.to_numpy():  # NumPy integers, as the frame holds them
        hierarchy.update(Engineer, {"level": "s"}, QueryFilter(conditions={"id": id_}))
    frame = hierarchy.read(Engineer, options=QueryOptions(order_by="id"))
    assert frame[["id", "level"]].values.tolist() == [[2, "s"], [3, "j"], [4, "s"], [5, "m"], [6, "s"]]

    for id_ in ids.to_numpy():
        hierarchy.delete(Staff, QueryFilter(conditions={"id": id_}))
    rows = table_rows(engine)
    assert [row[0] for row in rows["tovu_staff_engineer"]] == [3, 5]
    assert [row[0] for row in rows["tovu_staff_lead"]] == [5]
    with Session(engine) as session:
        assert sorted((type(s).__name__, s.id) for s in session.scalars(select(Staff))) == [
            ("Engineer", 3), ("Lead", 5), ("Manager", 7), ("Manager", 8), ("Staff", 1)
        ]
    assert hierarchy.read(Lead)["id"].tolist() == [5]


def wait_for_a_lock_wait(engine, timeout=10.0):
    """Return once a session of the server waits for a row lock (the server reports it in pg_stat_activity)."""
    deadline = time.monotonic() + timeout
    with engine.connect() as connection:
        while time.monotonic() < deadline:
            waiting = connection.exec_driver_sql(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> pg_backend_pid()"
            ).scalar()
            if waiting:
                return
            time.sleep(0.01)
    raise AssertionError("no session came to wait for a lock")


@pytest.mark.parametrize("engine", ["postgresql"], indirect=True)
def test_delete_leaves_a_row_that_another_transaction_changes_while_it_runs(hierarchy, engine):
    """Another transaction renames engineer 2 and commits while the delete waits for that row: the delete goes
    by the row as the other transaction leaves it, as one DELETE statement does."""
    with engine.connect() as other:
        other.exec_driver_sql("UPDATE tovu_staff SET name = 'zed' WHERE id = 2")
        failures = []

        def delete():
            try:
                hierarchy.delete(Engineer, QueryFilter(conditions={"name": "ada"}))
            except Exception as error:  # reported below
                failures.append(error)

        worker = threading.Thread(target=delete)
        worker.start()
        wait_for_a_lock_wait(engine)
        other.commit()
        worker.join(timeout=30)
    assert not worker.is_alive() and failures == []
    rows = table_rows(engine)
    assert [row[0] for row in rows["tovu_staff"]] == [1, 2, 3, 5, 7, 8]
    assert [row[0] for row in rows["tovu_staff_engineer"]] == [2, 3, 5]


class Account(Base):
    """A hierarchy keyed by two columns, whose subclass table names its key columns differently."""

    __tablename__ = "tovu_account"

    region: Mapped[str] = mapped_column(String(10), primary_key=True)
    number: Mapped[int] = mapped_column(primary_key=True)
    owner: Mapped[str] = mapped_column(String(40))
    kind: Mapped[str] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "account"}


class Savings(Account):
    __tablename__ = "tovu_account_savings"

    account_region: Mapped[str] = mapped_column(String(10), primary_key=True)
    account_number: Mapped[int] = mapped_column(primary_key=True)
    rate: Mapped[int]
    __table_args__ = (
        sqlalchemy.ForeignKeyConstraint(
            ["account_region", "account_number"], ["tovu_account.region", "tovu_account.number"]
        ),
    )
    __mapper_args__ = {"polymorphic_identity": "savings"}


@pytest.fixture
def accounts(hierarchy):
    hierarchy.create([
        Account(region="eu", number=1, owner="ada"), Savings(region="eu", number=2, owner="ada", rate=1),
        Savings(region="us", number=2, owner="ada", rate=2), Savings(region="us", number=3, owner="bob", rate=2),
    ])
    return hierarchy


@pytest.mark.parametrize(
    "operation, model_class, conditions",
    [
        ("update", Savings, {"owner": "ada"}),
        ("update", Savings, {"region": "us", "number": 2}),
        ("delete", Savings, {"owner": "ada"}),
        ("delete", Account, {"number": 2}),
    ],
    ids=["update-inherited-filter", "update-by-key", "delete-inherited-filter", "delete-through-the-base"],
)
def test_a_key_of_two_columns(accounts, engine, operation, model_class, conditions):
    def change(session):
        for instance in loaded(session, model_class, conditions):
            if operation == "update":
                instance.rate = 9
            else:
                session.delete(instance)

    expected = orm_outcome(engine, change)
    if operation == "update":
        accounts.update(model_class, {"rate": 9}, QueryFilter(conditions=conditions))
    else:
        accounts.delete(model_class, QueryFilter(conditions=conditions))
    assert table_rows(engine) == expected
    frame = accounts.read(Savings, options=QueryOptions(order_by="number"))
    assert list(frame.columns) == ["region", "number", "owner", "kind", "account_region", "account_number", "rate"]


class Member(Base):
    __tablename__ = "tovu_member"

    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String(40))


class Mentee(Member):
    """A subclass whose table refers to rows of the base table besides its own."""

    __tablename__ = "tovu_mentee"

    id: Mapped[int] = mapped_column(ForeignKey("tovu_member.id"), primary_key=True)
    mentor_id: Mapped[int | None] = mapped_column(ForeignKey("tovu_member.id"))
    __mapper_args__ = {"inherit_condition": id == Member.id}


@pytest.fixture
def foreign_keys(engine):
    """Foreign keys checked on SQLite too, which checks them only when each connection asks it to; with at most 999
    bound values in one statement there, as in SQLite's builds before 3.32."""
    def foreign_keys_on(dbapi_connection, record):
        dbapi_connection.execute("PRAGMA foreign_keys = ON")
        dbapi_connection.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 999)

    sqlite = engine.dialect.name == "sqlite"
    if sqlite:
        event.listen(engine, "connect", foreign_keys_on)
        engine.dispose()
    yield
    if sqlite:
        event.remove(engine, "connect", foreign_keys_on)
        engine.dispose()


def test_delete_of_many_rows_referring_to_each_other_across_tables(hierarchy, engine, foreign_keys):
    """Mentee i's mentor is mentee 1201 - i: however the rows fall into statements, no base row goes while a
    subclass part that refers to it stays, as when the ORM deletes the instances."""
    hierarchy.create([Mentee(id=1000 + i, name="m", mentor_id=2201 - i) for i in range(1, 1201)])

    def change(session):
        for instance in loaded(session, Mentee, {"name": "m"}):
            session.delete(instance)

    expected = orm_outcome(engine, change)
    assert expected["tovu_member"] == expected["tovu_mentee"] == [] and len(expected["tovu_staff"]) == 8
    hierarchy.delete(Mentee, QueryFilter(conditions={"name": "m"}))
    assert table_rows(engine) == expected


class Worker(Base):
    """A base table that refers to itself: a worker's boss is another worker."""

    __tablename__ = "tovu_worker"

    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String(40))
    kind: Mapped[str] = mapped_column(String(20))
    boss_id: Mapped[int | None] = mapped_column(ForeignKey("tovu_worker.id"))
    boss: Mapped[Worker | None] = relationship(remote_side=[id])
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "worker"}


class Welder(Worker):
    __tablename__ = "tovu_welder"

    id: Mapped[int] = mapped_column(ForeignKey("tovu_worker.id"), primary_key=True)
    # A subclass table that refers to itself as well.
    mentor_id: Mapped[int | None] = mapped_column(ForeignKey("tovu_welder.id"))
    __mapper_args__ = {"polymorphic_identity": "welder", "inherit_condition": id == Worker.id}


@pytest.mark.parametrize(
    "model_class, count, mentors",
    [(Welder, 1200, False), (Worker, 1200, False), (Welder, 1200, True), (Worker, 450, True)],
    ids=["base-table", "base-table-through-the-base", "both-tables", "few-rows"],
)
def test_delete_of_rows_that_name_each_other_in_one_table(
    hierarchy, engine, foreign_keys, model_class, count, mentors
):
    """Worker i beyond half the rows has worker i - count/2 for boss (and, with mentors, for mentor): the delete
    takes the rows that refer to each other together, as the ORM's does."""
    half = count // 2
    hierarchy.create([
        Worker(id=9000, name="other"), *(Welder(id=i, name="w", boss_id=9000) for i in range(1, half + 1))
    ])
    hierarchy.create([
        Welder(id=i, name="w", boss_id=i - half if i > half else 9000, mentor_id=i - half if mentors else None)
        for i in range(half + 1, count + 1)
    ])

    def change(session):
        for instance in loaded(session, model_class, {"name": "w"}):
            session.delete(instance)

    expected = orm_outcome(engine, change)
    assert expected["tovu_welder"] == [] and [row[0] for row in expected["tovu_worker"]] == [9000]
    hierarchy.delete(model_class, QueryFilter(conditions={"name": "w"}))
    assert table_rows(engine) == expected
    hierarchy.delete(Worker, QueryFilter(conditions={"id": 9000}))  # nothing is left that refers to it


@pytest.fixture
def impatient_engine(engine):
    """A second engine on the database, whose writes give up at once where a row or the database is locked."""
    if engine.dialect.name == "sqlite":
        other = sqlalchemy.create_engine(engine.url, connect_args={"timeout": 0.05})
    else:
        other = sqlalchemy.create_engine(engine.url, connect_args={"options": "-c lock_timeout=100"})
    yield other
    other.dispose()


def test_a_write_between_the_read_of_the_keys_and_the_deletes(hierarchy, engine, impatient_engine):
    """Another connection renames engineer 4 after the delete has read the keys and before its first DELETE: the
    rename is locked out and row 4 goes, or the rename commits and row 4, no longer named ada, stays. Never is a
    committed rename deleted."""
    def delete_ada(session):
        for instance in loaded(session, Engineer, {"name": "ada"}):
            session.delete(instance)

    def rename_then_delete_ada(session):
        session.get(Staff, 4).name = "zed"
        session.flush()
        delete_ada(session)

    expected = {"locked out": orm_outcome(engine, delete_ada), 1: orm_outcome(engine, rename_then_delete_ada)}
    renamed = []

    def rename_before_the_first_delete(connection, cursor, statement, *args):
        if renamed or not statement.lstrip().upper().startswith("DELETE"):
            return
        try:
            with impatient_engine.begin() as other:
                renamed.append(other.exec_driver_sql("UPDATE tovu_staff SET name = 'zed' WHERE id = 4").rowcount)
        except sqlalchemy.exc.OperationalError as error:
            assert "locked" in str(error) or "lock timeout" in str(error)
            renamed.append("locked out")

    event.listen(engine, "before_cursor_execute", rename_before_the_first_delete)
    try:
        hierarchy.delete(Engineer, QueryFilter(conditions={"name": "ada"}))
    finally:
        event.remove(engine, "before_cursor_execute", rename_before_the_first_delete)
    assert len(renamed) == 1
    assert table_rows(engine) == expected[renamed[0]]


def test_renames_on_another_connection_beside_repeated_deletes(hierarchy, engine):
    """One thread creates engineers named ada and deletes them by name, round after round; another renames them on
    its own connection, one at a time, and each round's delete starts as a rename is about to (every fourth round,
    once a rename has committed, so that some do). Every rename that committed stays, with every part of its row."""
    rounds, per_round = 40, 5
    done = threading.Event()
    renaming = threading.Event()
    committed = threading.Event()
    renamed_ids = []
    failures = []

    def create_and_delete():
        try:
            for round_ in range(rounds):
                hierarchy.create([Engineer(id=100 + round_ * per_round + i, name="ada") for i in range(per_round)])
                renaming.wait(timeout=10)
                renaming.clear()
                if round_ % 4 == 0:
                    committed.wait(timeout=10)
                committed.clear()
                hierarchy.delete(Engineer, QueryFilter(conditions={"name": "ada"}))
        except Exception as error:  # reported below
            failures.append(error)
        finally:
            done.set()

    def rename():
        with engine.connect() as connection:
            for _ in range(20_000):  # bounded; ends with the other thread
                if done.is_set():
                    return
                with connection.begin():
                    found = connection.exec_driver_sql(
                        "SELECT id FROM tovu_staff WHERE name = 'ada' AND id >= 100 ORDER BY id DESC LIMIT 1"
                    ).scalar()
                    if found is None:
                        continue
                    renaming.set()
                    if connection.exec_driver_sql(
                        f"UPDATE tovu_staff SET name = 'zed' WHERE id = {found} AND name = 'ada'"
                    ).rowcount == 1:
                        renamed_ids.append(found)
                if renamed_ids and renamed_ids[-1] == found:
                    committed.set()

    threads = [threading.Thread(target=create_and_delete), threading.Thread(target=rename)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert failures == [] and not any(thread.is_alive() for thread in threads)
    rows = table_rows(engine)
    staff_names = {row[0]: row[1] for row in rows["tovu_staff"]}
    engineers = {row[0] for row in rows["tovu_staff_engineer"]}
    lost = [id_ for id_ in renamed_ids if staff_names.get(id_) != "zed" or id_ not in engineers]
    assert renamed_ids and lost == []
    assert {id_ for id_ in staff_names if id_ >= 100} == engineers - {2, 3, 4, 5, 6} == set(renamed_ids)


@pytest.mark.parametrize("engine", ["sqlite"], indirect=True)
def test_a_delete_that_finds_another_write_under_way_past_the_busy_time_out(engine, caplog):
    """It fails with "database is locked" once the host's busy time-out has passed, writes nothing and leaves the
    connection fit for the next operation."""
    impatient = sqlalchemy.create_engine(engine.url, connect_args={"timeout": 0.05})
    Base.metadata.drop_all(impatient)
    Base.metadata.create_all(impatient)
    store = SQLAlchemySQLDataStore(impatient)
    store.create(staff())
    before = table_rows(impatient)
    with impatient.connect() as writer:
        writer.exec_driver_sql("BEGIN IMMEDIATE")
        with pytest.raises(RuntimeError) as failure:
            store.delete(Engineer, QueryFilter(conditions={"name": "ada"}))
        assert "database is locked" in str(failure.value)
        assert_reported(failure, caplog, DELETE_ERROR_MSG, sqlalchemy.exc.OperationalError)
        writer.rollback()
    assert table_rows(impatient) == before
    store.delete(Engineer, QueryFilter(conditions={"name": "ada"}))
    assert [row[0] for row in table_rows(impatient)["tovu_staff"]] == [1, 3, 5, 7, 8]
    impatient.dispose()


class OpaqueNumber(sqlalchemy.types.UserDefinedType):
    """An integer column type that the database cannot take as a literal in a statement."""

    cache_ok = True

    def get_col_spec(self, **kw):
        return "INTEGER"


class Crate(Base):
    __tablename__ = "tovu_crate"

    number: Mapped[int] = mapped_column(OpaqueNumber, primary_key=True)
    label: Mapped[str] = mapped_column(String(40))
    kind: Mapped[str] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "crate"}


class Pallet(Crate):
    __tablename__ = "tovu_pallet"

    number: Mapped[int] = mapped_column(OpaqueNumber, ForeignKey("tovu_crate.number"), primary_key=True)
    __mapper_args__ = {"polymorphic_identity": "pallet"}


# Regions that a statement holding them as literals must quote and escape.
AWKWARD_REGIONS = ["eu", "o'hare", "50%", "back\\slash", "%(x)s", "?"]


@pytest.mark.parametrize("synchronize_session", ["evaluate", "fetch", False])
def test_delete_of_many_rows_with_each_synchronisation(accounts, engine, foreign_keys, synchronize_session):
    """The keys of more than a statement's bound values, two columns of them, awkward text included: the delete
    takes every such row and no other, whatever the synchronisation the caller asks for."""
    accounts.create([
        Savings(region=AWKWARD_REGIONS[number % len(AWKWARD_REGIONS)], number=100 + number, owner="many", rate=1)
        for number in range(1200)
    ])

    def change(session):
        for instance in loaded(session, Account, {"owner": "many"}):
            session.delete(instance)

    expected = orm_outcome(engine, change)
    assert len(expected["tovu_account"]) == 4
    accounts.delete(Account, QueryFilter(conditions={"owner": "many"}), synchronize_session=synchronize_session)
    assert table_rows(engine) == expected


def test_delete_of_many_rows_whose_key_has_no_literal_form(hierarchy, engine, foreign_keys):
    hierarchy.create([Pallet(number=number, label="many") for number in range(1, 1201)])
    hierarchy.create([Crate(number=5000, label="many"), Pallet(number=5001, label="few")])
    hierarchy.delete(Crate, QueryFilter(conditions={"label": "many"}))
    rows = table_rows(engine)
    assert rows["tovu_crate"] == [(5001, "few", "pallet")] and rows["tovu_pallet"] == [(5001,)]


def keyed_hierarchy(key_type):
    """A two-table hierarchy, of its own declarative base, whose key is a column of `key_type`."""

    class KeyedBase(DeclarativeBase):
        pass

    class Parcel(KeyedBase):
        __tablename__ = "tovu_parcel"

        key = mapped_column(key_type, primary_key=True)
        label: Mapped[str] = mapped_column(String(40))
        kind: Mapped[str] = mapped_column(String(20))
        __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "parcel"}

    class Box(Parcel):
        __tablename__ = "tovu_box"

        key = mapped_column(key_type, ForeignKey("tovu_parcel.key"), primary_key=True)
        __mapper_args__ = {"polymorphic_identity": "box"}

    return KeyedBase, Parcel, Box


# Keys that a statement cannot hold as the database's literals of their column's type: bytes (SQLite would take
# them as text, which equals no stored BLOB; bytes that are not UTF-8 have no literal at all), intervals (SQLite's
# have no literal, PostgreSQL's is written in float seconds, which lose the microsecond of a long interval), and
# text holding a NUL character, which SQLite refuses inside a statement's text (PostgreSQL stores none).
AWKWARD_KEYS = [
    pytest.param(sqlalchemy.LargeBinary, lambda i: b"k%d" % i, id="ascii-bytes"),
    pytest.param(sqlalchemy.LargeBinary, lambda i: b"\xff\x00'%%%d" % i, id="raw-bytes"),
    pytest.param(
        sqlalchemy.Interval, lambda i: datetime.timedelta(days=400_000, seconds=i, microseconds=1), id="interval"
    ),
    pytest.param(String(20), lambda i: f"nul\x00{i}", id="text-with-nul"),
]


@pytest.mark.parametrize("key_type, make_key", AWKWARD_KEYS)
@pytest.mark.parametrize("synchronize_session", ["auto", "fetch", False, "evaluate"])
def test_delete_of_many_rows_whose_keys_have_no_sound_literal(
    engine, store, foreign_keys, key_type, make_key, synchronize_session
):
    """The keys go through a temporary table: the delete takes every matching row and no other, or, with an
    "evaluate" synchronisation (which cannot read the table), fails and deletes nothing."""
    if engine.dialect.name == "postgresql" and "\x00" in str(make_key(0)):
        pytest.skip("PostgreSQL stores no NUL character in text")
    keyed_base, parcel, box = keyed_hierarchy(key_type)
    keyed_base.metadata.drop_all(engine)
    keyed_base.metadata.create_all(engine)
    try:
        store.create([box(key=make_key(i), label="many") for i in range(1200)])
        store.create([box(key=make_key(5000), label="few"), parcel(key=make_key(5001), label="many")])
        delete = lambda: store.delete(  # noqa: E731
            box, QueryFilter(conditions={"label": "many"}), synchronize_session=synchronize_session
        )
        if synchronize_session == "evaluate":
            with pytest.raises(RuntimeError, match="Could not evaluate current criteria in Python"):
                delete()
            kept = [make_key(i) for i in [*range(1200), 5000]]
        else:
            delete()
            kept = [make_key(5000)]
        with engine.connect() as connection:
            parcels = connection.execute(select(parcel.__table__.c.key)).scalars().all()
            boxes = connection.execute(select(box.__table__.c.key)).scalars().all()
        assert sorted(parcels) == sorted([*kept, make_key(5001)]) and sorted(boxes) == sorted(kept)
    finally:
        keyed_base.metadata.drop_all(engine)
