"""create, read, update and delete of mapped records."""

from __future__ import annotations

import pandas as pd
import pytest
from sqlalchemy import Column, ForeignKey, Integer, String, Table, event, select
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.ext.hybrid import hybrid_property
from sqlalchemy.orm import Mapped, aliased, mapped_column, relationship, synonym

from tests.sql.conftest import PEOPLE, Base, Person, all_rows
from tests.sql.helpers import assert_reported
from tovu_datastore.sql_data_store import QueryFilter, QueryOptions
from tovu_datastore.sql_data_store.adapter.sqlalchemy_adapter import SQLAlchemyAdapter
from tovu_datastore.sql_data_store.constants import (
    CREATE_ERROR_MSG,
    DELETE_ERROR_MSG,
    READ_ERROR_MSG,
    UNEXPECTED_ERROR_MSG,
    UPDATE_ERROR_MSG,
)

REFUSAL = "Delete operation requires filters to prevent accidental deletion of all records"


def test_create_one_or_many(store, engine):
    store.create(Person(id=1, name="ada", age=36))
    store.create([Person(id=2, name="bob", age=25, active=False)])
    store.create([])
    assert all_rows(engine) == [(1, "ada", 36, True), (2, "bob", 25, False)]


def test_create_of_nothing_takes_no_connection(store, engine):
    """An empty list writes nothing, and takes no pooled connection (which would wait for one of a pool in full
    use, or fail with the database down)."""
    checkouts = []

    def checkout(*args):
        checkouts.append(args)

    event.listen(engine, "checkout", checkout)
    try:
        store.create([])
    finally:
        event.remove(engine, "checkout", checkout)
    assert checkouts == []


@pytest.mark.parametrize(
    "batch, message, cause",
    [
        ([Person(id=7, name="new", age=1), Person(id=1, name="dup", age=2)], CREATE_ERROR_MSG, SQLAlchemyError),
        ((Person(id=7, name="new", age=1),), CREATE_ERROR_MSG, SQLAlchemyError),  # a tuple is one object
    ],
)
def test_create_failure_commits_nothing(people, engine, caplog, batch, message, cause):
    with pytest.raises(RuntimeError) as failure:
        people.create(batch)
    assert_reported(failure, caplog, message, cause)
    assert [row[0] for row in all_rows(engine)] == [1, 2, 3, 4]


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
def test_read_everything_in_table_order(people, aliasing):
    frame = people.read(aliased(Person) if aliasing else Person)
    # The column mapped as `name` is stored as `full_name`, which names no attribute: the frame carries the
    # attribute's name.
    assert list(frame.columns) == ["id", "name", "age", "active"]
    assert sorted(map(tuple, frame.values.tolist())) == PEOPLE


class HybridMember(Base):
    """A private attribute over the `email` column, read through a public hybrid property of that name."""

    __tablename__ = "tovu_hybrid_member"

    id: Mapped[int] = mapped_column(primary_key=True)
    _email: Mapped[str] = mapped_column("email", String(40))

    @hybrid_property
    def email(self):
        return self._email


class SynonymMember(Base):
    """A private attribute over the `email` column, with a public synonym of that name."""

    __tablename__ = "tovu_synonym_member"

    id: Mapped[int] = mapped_column(primary_key=True)
    _email: Mapped[str] = mapped_column("email", String(40))
    email = synonym("_email")


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
@pytest.mark.parametrize("member_class", [HybridMember, SynonymMember])
def test_read_takes_the_attribute_named_as_the_column(store, member_class, aliasing):
    store.create([member_class(id=1, _email="a@x"), member_class(id=2, _email="b@x")])
    frame = store.read(aliased(member_class) if aliasing else member_class, options=QueryOptions(order_by="id"))
    assert list(frame.columns) == ["id", "email"]
    assert frame.values.tolist() == [[1, "a@x"], [2, "b@x"]]


class Note(Base):
    """Declarative classes keep `metadata` and `registry` for themselves: columns of those names go by others."""

    __tablename__ = "tovu_note"

    id: Mapped[int] = mapped_column(primary_key=True)
    meta: Mapped[str] = mapped_column("metadata", String(40))
    reg: Mapped[str] = mapped_column("registry", String(40))


class Writer(Base):
    __tablename__ = "tovu_writer"

    id: Mapped[int] = mapped_column(primary_key=True)
    works: Mapped[list[Work]] = relationship(viewonly=True)


class Work(Base):
    """The foreign-key column "writer" is mapped as `writer_id`, beside the relationship `writer`."""

    __tablename__ = "tovu_work"

    id: Mapped[int] = mapped_column(primary_key=True)
    writer_id: Mapped[int] = mapped_column("writer", ForeignKey("tovu_writer.id"))
    writer: Mapped[Writer] = relationship()


class Crosswise(Base):
    """Attribute `x` over column "y" and attribute `z` over column "x"."""

    __tablename__ = "tovu_crosswise"

    id: Mapped[int] = mapped_column(primary_key=True)
    x: Mapped[int] = mapped_column("y")
    z: Mapped[int] = mapped_column("x")


class Question(SQLAlchemyAdapter.base):
    """On the adapter's base, whose `query` is the session registry's query property."""

    __tablename__ = "tovu_question"

    id = Column(Integer, primary_key=True)
    asked = Column("query", String(40))


@pytest.fixture
def question_table(engine):
    Question.__table__.drop(engine, checkfirst=True)
    Question.__table__.create(engine)
    yield
    Question.__table__.drop(engine)


COLUMN_NAME_SHAPES = [  # the model, a function making two rows (and what they need), the read's labels
    pytest.param(Note, lambda: [Note(id=i, meta=f"m{i}", reg=f"r{i}") for i in (1, 2)], ["id", "meta", "reg"],
                 id="metadata-registry"),
    pytest.param(Work, lambda: [Writer(id=7), Writer(id=8), Work(id=1, writer_id=7), Work(id=2, writer_id=8)],
                 ["id", "writer_id"], id="foreign-key-beside-relationship"),
    pytest.param(Crosswise, lambda: [Crosswise(id=i, x=10 * i, z=-i) for i in (1, 2)], ["id", "x", "z"],
                 id="crosswise"),
    pytest.param(Question, lambda: [Question(id=i, asked=f"q{i}") for i in (1, 2)], ["id", "asked"],
                 id="adapter-base-query"),
]


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
@pytest.mark.parametrize("model_class, make_rows, labels", COLUMN_NAME_SHAPES)
def test_read_takes_each_column_from_the_attribute_that_maps_it(
    store, engine, question_table, model_class, make_rows, labels, aliasing
):
    store.create(make_rows())
    table = model_class.__table__
    reference = pd.read_sql(select(table).order_by(table.c.id), engine)
    entity = aliased(model_class) if aliasing else model_class

    frame = store.read(entity, options=QueryOptions(order_by="id"))
    assert list(frame.columns) == labels
    assert len(frame) == len(reference) == 2
    assert frame.values.tolist() == reference.values.tolist()

    filtered = store.read(entity, QueryFilter(conditions={"id": 2}))
    assert filtered.values.tolist() == reference.values.tolist()[1:]


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
@pytest.mark.parametrize(
    "model_class, options",
    [
        pytest.param(Work, QueryOptions(columns=["id", "writer"]), id="column-many-to-one"),
        pytest.param(Writer, QueryOptions(columns=["id", "works"]), id="column-collection"),
        pytest.param(Work, QueryOptions(order_by="writer"), id="order-many-to-one"),
        pytest.param(Writer, QueryOptions(columns=["id"], order_by="works", order_desc=True), id="order-collection"),
    ],
)
def test_read_refuses_a_relationship_as_column_or_ordering(store, engine, caplog, model_class, options, aliasing):
    # Selected, a relationship would pair every work with every writer: 12 rows for 4 works.
    store.create([Writer(id=i) for i in (1, 2, 3)] + [Work(id=i, writer_id=1 + i % 3) for i in range(4)])
    statements = []

    def record(connection, cursor, statement, *args):
        statements.append(statement)

    event.listen(engine, "before_cursor_execute", record)
    try:
        with pytest.raises(RuntimeError) as failure:
            store.read(aliased(model_class) if aliasing else model_class, options=options)
    finally:
        event.remove(engine, "before_cursor_execute", record)
    assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, ValueError)
    assert "names a relationship" in str(failure.value)
    assert statements == []


class LabelledHybridMember(Base):
    """A hybrid property over the `email` column whose expression is labelled as the column."""

    __tablename__ = "tovu_labelled_hybrid_member"

    id: Mapped[int] = mapped_column(primary_key=True)
    _email: Mapped[str] = mapped_column("email", String(40))

    @hybrid_property
    def email(self):
        return self._email

    @email.inplace.expression
    @classmethod
    def _email_expression(cls):
        return cls._email.label("email")


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
def test_read_takes_a_hybrid_whose_expression_is_labelled(store, engine, aliasing):
    store.create([LabelledHybridMember(id=1, _email="a@x"), LabelledHybridMember(id=2, _email="b@x")])
    entity = aliased(LabelledHybridMember) if aliasing else LabelledHybridMember
    frame = store.read(entity, options=QueryOptions(order_by="id"))
    table = LabelledHybridMember.__table__
    pd.testing.assert_frame_equal(frame, pd.read_sql(select(table).order_by(table.c.id), engine))


class Employee(Base):
    """A single-table hierarchy: each subclass adds a column the others do not map."""

    __tablename__ = "tovu_employee"

    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String(40))
    kind: Mapped[str] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "employee"}


class Engineer(Employee):
    lang: Mapped[str | None] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_identity": "engineer"}


class Manager(Employee):
    budget: Mapped[int | None]
    __mapper_args__ = {"polymorphic_identity": "manager"}


class Secretive(Base):
    """A table column left out of the mapping."""

    __table__ = Table(
        "tovu_secretive",
        Base.metadata,
        Column("id", Integer, primary_key=True),
        Column("secret", String(40)),
        Column("note", String(40)),
    )
    __mapper_args__ = {"exclude_properties": ["secret"]}


class Vehicle(Base):
    __tablename__ = "tovu_vehicle"

    id: Mapped[int] = mapped_column(primary_key=True)
    kind: Mapped[str] = mapped_column(String(20))
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "vehicle"}


class Truck(Vehicle):
    """A joined subclass whose own table has a column left out of the mapping: an aliased class selects it from
    a subquery of the join, under a name of the subquery's own."""

    __table__ = Table(
        "tovu_truck",
        Base.metadata,
        Column("id", Integer, ForeignKey("tovu_vehicle.id"), primary_key=True),
        Column("secret", String(40)),
        Column("load", Integer),
    )
    __mapper_args__ = {"polymorphic_identity": "truck", "exclude_properties": ["secret"]}


def fill_unmapped_column_tables(store, engine):
    store.create([Employee(id=1, name="ann"), Engineer(id=2, name="ben", lang="py"),
                  Manager(id=3, name="cat", budget=5), Engineer(id=4, name="dan", lang="go"),
                  Manager(id=5, name="eve"), Vehicle(id=1), Truck(id=2, load=7), Truck(id=3)])
    with engine.begin() as connection:
        connection.execute(Secretive.__table__.insert(), [
            {"id": 1, "secret": "s1", "note": "n1"}, {"id": 2, "secret": "s2", "note": "n2"},
            {"id": 3, "secret": "s3", "note": "n3"},
        ])
        connection.execute(Truck.__table__.update().values(secret="t" + Truck.__table__.c.id.cast(String(5))))


@pytest.mark.parametrize("aliasing", [False, True], ids=["class", "aliased"])
@pytest.mark.parametrize(
    "model_class, kinds",
    [
        (Employee, None),
        (Engineer, ["engineer"]),  # a subclass reads its own rows, its siblings' columns empty
        (Manager, ["manager"]),
        (Secretive, None),
        (Truck, None),
    ],
    ids=["hierarchy-base", "subclass", "other-subclass", "excluded-property", "joined-excluded-property"],
)
def test_read_takes_a_column_the_mapper_leaves_out_from_the_table(store, engine, model_class, kinds, aliasing):
    """Each row once, every column of the class's tables, as pandas reads the tables (the subclass's rows only)."""
    fill_unmapped_column_tables(store, engine)
    table = model_class.__table__
    statement = select(table).order_by(table.c.id)
    if kinds:
        statement = statement.where(table.c.kind.in_(kinds))
    if model_class is Truck:  # the base table's columns first, then the truck's own, the key once
        vehicle = Vehicle.__table__
        statement = select(vehicle, table.c.secret, table.c.load).select_from(vehicle.join(table)).order_by(table.c.id)
    reference = pd.read_sql(statement, engine)
    entity = aliased(model_class) if aliasing else model_class

    frame = store.read(entity, options=QueryOptions(order_by="id"))
    assert len(frame) == len(reference) > 1
    assert list(frame.columns) == list(reference.columns)
    assert frame.astype(object).where(frame.notna(), None).values.tolist() == (
        reference.astype(object).where(reference.notna(), None).values.tolist()
    )

    last = int(reference["id"].iloc[-1])
    filtered = store.read(entity, QueryFilter(conditions={"id": last}))
    assert filtered.astype(object).where(filtered.notna(), None).values.tolist() == (
        reference.astype(object).where(reference.notna(), None).values.tolist()[-1:]
    )


@pytest.mark.parametrize(
    "filters, options, columns, ids",
    [
        (QueryFilter(conditions={"age": 36}), None, ["id", "name", "age", "active"], [1, 3]),
        (QueryFilter(conditions={"age": 36, "name": "cy"}), None, ["id", "name", "age", "active"], [3]),
        (QueryFilter(conditions={"active": False}), QueryOptions(columns=["id"]), ["id"], [2, 4]),
        (QueryFilter(conditions={}), QueryOptions(columns=[]), ["id", "name", "age", "active"], [1, 2, 3, 4]),
        ({}, None, ["id", "name", "age", "active"], [1, 2, 3, 4]),  # an empty filter value means no filter
        (None, QueryOptions(columns=["age", "id"], order_by="age", order_desc=True, limit=2), ["age", "id"], None),
        (None, QueryOptions(columns=["id"], order_by="name", limit=0), ["id"], [1, 2, 3, 4]),
        (None, QueryOptions(columns=["id"], order_by="id", order_desc=True), ["id"], [4, 3, 2, 1]),
        (QueryFilter(conditions={"name": "nobody"}), QueryOptions(columns=["name", "id"]), ["name", "id"], []),
    ],
)
def test_read_filters_and_options(people, filters, options, columns, ids):
    frame = people.read(Person, filters, options)
    assert list(frame.columns) == columns
    if ids is None:  # ordered by age descending, two rows: 41 first, then one of the two 36s
        assert frame["age"].tolist() == [41, 36] and frame["id"].tolist()[0] == 4
    elif options is not None and options.order_by:
        assert frame["id"].tolist() == ids
    else:  # no ordering asked: the database may return rows in any order
        assert sorted(frame["id"].tolist()) == ids


def test_read_ignores_order_desc_without_order_by_and_empty_order_by(people):
    for options in (QueryOptions(order_desc=True), QueryOptions(order_by="", limit=None)):
        assert sorted(people.read(Person, options=options)["id"].tolist()) == [1, 2, 3, 4]


class ExhaustedFilter:
    """A filter whose conditions raise StopIteration, which must not escape the failure reporting."""

    @property
    def conditions(self):
        return next(iter(()))


@pytest.mark.parametrize(
    "filters, options, message, cause",
    [
        (None, QueryOptions(columns=["id", "salary"]), UNEXPECTED_ERROR_MSG, AttributeError),
        (None, QueryOptions(order_by="salary"), UNEXPECTED_ERROR_MSG, AttributeError),
        (QueryFilter(conditions={"salary": 1}), None, UNEXPECTED_ERROR_MSG, AttributeError),
        ({"age": 36}, None, UNEXPECTED_ERROR_MSG, AttributeError),  # a dict is not a filter
        (ExhaustedFilter(), None, UNEXPECTED_ERROR_MSG, StopIteration),  # still reported, not leaked
        (QueryFilter(conditions={"__tablename__": "tovu_person"}), None, UNEXPECTED_ERROR_MSG, ValueError),
        (None, QueryOptions(columns=["__tablename__"]), READ_ERROR_MSG, SQLAlchemyError),
    ],
)
def test_read_failures(people, caplog, filters, options, message, cause):
    with pytest.raises(RuntimeError) as failure:
        people.read(Person, filters, options)
    assert_reported(failure, caplog, message, cause)


def test_read_refuses_extra_keywords(people):
    with pytest.raises(TypeError):
        people.read(Person, where="age = 36")


@pytest.mark.parametrize(
    "filters, changed",
    [
        (QueryFilter(conditions={"age": 36, "active": True}), [1, 3]),
        (QueryFilter(conditions={"name": "bob"}), [2]),
        (QueryFilter(conditions={}), [1, 2, 3, 4]),
        (None, [1, 2, 3, 4]),
    ],
)
def test_update(people, engine, filters, changed):
    people.update(Person, {"age": 99}, filters)
    assert [row[0] for row in all_rows(engine) if row[2] == 99] == changed


def test_update_passes_extra_keywords_to_the_bulk_update(people, engine, caplog):
    people.update(Person, {"name": "ADA"}, QueryFilter(conditions={"id": 1}), synchronize_session="fetch")
    assert all_rows(engine)[0][1] == "ADA"
    with pytest.raises(RuntimeError) as failure:
        people.update(Person, {"age": 1}, None, synchronize_session="no such strategy")
    assert_reported(failure, caplog, UPDATE_ERROR_MSG, SQLAlchemyError)
    assert [row[2] for row in all_rows(engine)] == [36, 25, 36, 41]


def test_update_takes_attribute_names_not_column_names(people, engine, caplog):
    with pytest.raises(RuntimeError) as failure:  # `name` is stored in the column "full_name"
        people.update(Person, {"full_name": "ADA"}, QueryFilter(conditions={"id": 1}))
    assert_reported(failure, caplog, UPDATE_ERROR_MSG, SQLAlchemyError)
    assert "Attribute name not found, can't be synchronized back to objects: 'full_name'" in str(failure.value)
    assert all_rows(engine) == PEOPLE


BAD_FILTERS = [
    # given but not a filter: must not be taken as "no filter" and reach every row
    pytest.param({"id": 1}, TypeError, id="plain-dict"),
    pytest.param({}, TypeError, id="empty-dict"),
    # names something that is not a column: would compare as a constant true or false
    pytest.param(QueryFilter(conditions={"__tablename__": "tovu_person"}), ValueError, id="tablename-true"),
    pytest.param(QueryFilter(conditions={"__tablename__": "other"}), ValueError, id="tablename-false"),
    pytest.param(QueryFilter(conditions={"metadata": None}), ValueError, id="metadata"),
    pytest.param(QueryFilter(conditions={"salary": 1}), AttributeError, id="missing-attribute"),
]


@pytest.mark.parametrize("filters, cause", BAD_FILTERS)
def test_update_refuses_unusable_filters(people, engine, caplog, filters, cause):
    with pytest.raises(RuntimeError) as failure:
        people.update(Person, {"age": 0}, filters)
    assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, cause)
    assert all_rows(engine) == PEOPLE


@pytest.mark.parametrize("allow_delete_all", [False, True])
@pytest.mark.parametrize("filters, cause", BAD_FILTERS)
def test_delete_refuses_unusable_filters(people, engine, caplog, filters, cause, allow_delete_all):
    with pytest.raises(RuntimeError) as failure:
        people.delete(Person, filters, allow_delete_all)
    assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, cause)
    assert all_rows(engine) == PEOPLE


@pytest.mark.parametrize("filters", [None, QueryFilter(conditions={})])
def test_delete_without_conditions_is_refused_unless_allowed(people, engine, caplog, filters):
    with pytest.raises(RuntimeError) as failure:
        people.delete(Person, filters)
    assert_reported(failure, caplog, UNEXPECTED_ERROR_MSG, ValueError)
    assert str(failure.value) == f"{UNEXPECTED_ERROR_MSG}: {REFUSAL}"
    assert all_rows(engine) == PEOPLE

    people.delete(Person, filters, allow_delete_all=True)
    assert all_rows(engine) == []


def test_delete_matching_rows(people, engine, caplog):
    people.delete(Person, QueryFilter(conditions={"age": 36}), allow_delete_all=True)
    people.delete(Person, QueryFilter(conditions={"name": "bob", "active": False}), synchronize_session=False)
    assert [row[0] for row in all_rows(engine)] == [4]
    with pytest.raises(RuntimeError) as failure:
        people.delete(Person, QueryFilter(conditions={"id": 4}), synchronize_session="no such strategy")
    assert_reported(failure, caplog, DELETE_ERROR_MSG, SQLAlchemyError)
    assert [row[0] for row in all_rows(engine)] == [4]
