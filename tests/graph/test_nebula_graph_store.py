"""NebulaGraph store against the client-level double in tests/support/fake_nebula.py.

No server can run here: the double stands in for the client's `Config`, `ConnectionPool` and `Session`, answers
with real client result sets, and keeps a small graph so that writes can be read back.
"""

from enum import IntEnum

import pytest
from nebula3.Exception import AuthFailedException, IOErrorException

import tovu_datastore.graph_data_store.nebula_graph_data_store as nebula_module
from tests.support.fake_nebula import FakeNebulaServer, install
from tovu_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore


@pytest.fixture
def server(monkeypatch):
    server = FakeNebulaServer(spaces=("tovu",), users={"root": "nebula"})
    install(monkeypatch, nebula_module, server)
    return server


@pytest.fixture
def store(server):
    return NebulaGraphDataStore("graph.local", 9669, "root", "nebula", "tovu")


def props(row, column="v", tag="Doc"):
    """The stored properties of a vertex in a result row, as plain values."""
    return {key: value.cast() for key, value in row[column].as_node().properties(tag).items()}


def released_once(server):
    return all(session.release_count == 1 for session in server.sessions)


# --- construction, pauses, types --------------------------------------------------------------------------------


def test_constructor_initialises_pool_and_touches_no_server(server):
    server.init_result = False  # a pool that could not reach its server is kept all the same

    store = NebulaGraphDataStore("graph.local", 9669, "root", "nebula", "tovu")

    [config] = server.configs
    [pool] = server.pools
    assert config.max_connection_pool_size == 10
    assert pool.init_calls == [([("graph.local", 9669)], config)]
    assert store.connection_pool is pool
    assert (store.space, store.user, store.password, store.operation_wait_time) == ("tovu", "root", "nebula", 5)
    assert server.sessions == [] and server.statements == []

    assert store.close() is None
    assert pool.close_count == 1


@pytest.mark.parametrize(("kwargs", "pause"), [({}, 5), ({"operation_wait_time": 0}, 0)])
def test_each_query_selects_the_space_and_pauses_once(server, kwargs, pause):
    store = NebulaGraphDataStore("graph.local", 9669, "root", "nebula", "tovu", **kwargs)

    store.query("MATCH (v) RETURN v")

    assert server.statements == ["USE tovu", "MATCH (v) RETURN v"]
    assert server.sleeps == [pause]


def test_unknown_space_still_pauses_and_gives_empty_result(server):
    store = NebulaGraphDataStore("graph.local", 9669, "root", "nebula", "nowhere", operation_wait_time=1)

    assert store.get_nodes() == []
    assert server.statements == ["USE nowhere", "MATCH (v) RETURN v"]
    assert server.sleeps == [1]
    assert released_once(server)


class Level(IntEnum):
    LOW = 1


@pytest.mark.parametrize(
    ("value", "expected"),
    [(True, "bool"), (7, "int64"), (2.5, "double"), ("text", "string"), ([1, 2], "string"), (None, "string"),
     ({"a": 1}, "string"), (Level.LOW, "string")],
)
def test_infer_type_by_exact_type(value, expected):
    assert NebulaGraphDataStore._infer_type(value) == expected


# --- schema step ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "properties", "kind", "create"),
    [
        ("Doc", {"title": "x", "pages": 3}, "TAG", "CREATE TAG IF NOT EXISTS Doc(title string, pages int64)"),
        ("CITES", {"weight": 2}, "EDGE", "CREATE EDGE IF NOT EXISTS CITES(weight int64)"),
        ("Bare", {}, "TAG", "CREATE TAG IF NOT EXISTS Bare()"),
    ],
)
def test_create_schema_creates_missing_type_on_one_session(server, store, name, properties, kind, create):
    assert store._create_schema(name, properties, kind) is None

    assert server.statements == ["USE tovu", f"DESCRIBE {kind} {name}", create]
    assert len(server.sessions) == 1 and released_once(server)
    assert server.sleeps == [5, 5]

    # Once the server describes it, the type is left as it is.
    server.statements.clear()
    server.sleeps.clear()
    store._create_schema(name, {"other": 1.5}, kind)
    assert server.statements == ["USE tovu", f"DESCRIBE {kind} {name}"]
    assert server.sleeps == [5]
    assert released_once(server)


def test_create_schema_failure_raises_with_server_text(server, store):
    server.fail_when(r"^CREATE", message="Existed!")

    with pytest.raises(RuntimeError) as caught:
        store.upsert_node("Doc", "name", "a", {"pages": 3})

    assert str(caught.value) == (
        "Failed to create schema CREATE TAG IF NOT EXISTS Doc(name string, pages int64) because Existed!"
    )
    assert server.sleeps == [5]  # only the one after USE
    assert not any(statement.startswith("INSERT") for statement in server.statements)
    assert released_once(server)


# --- statements for plain values ------------------------------------------------------------------------------


def test_upsert_node_writes_every_kind_of_value(server, store):
    properties = {
        "title": "Plain text", "pages": 30, "delta": -2, "whole": 4.0, "ratio": 1.5, "tiny": 1e-05,
        "draft": True, "public": False, "missing": None, "tags": [1, 2],
    }

    assert store.upsert_node("Doc", "name", "doc-1", properties) == []

    assert server.statements == [
        "USE tovu",
        "DESCRIBE TAG Doc",
        "CREATE TAG IF NOT EXISTS Doc(name string, title string, pages int64, delta int64, whole double, "
        "ratio double, tiny double, draft bool, public bool, missing string, tags string)",
        "USE tovu",
        'INSERT VERTEX IF NOT EXISTS Doc(name, title, pages, delta, whole, ratio, tiny, draft, public, missing, '
        'tags) VALUES "doc-1":("doc-1", "Plain text", 30, -2, 4.0, 1.5, 1e-05, True, False, "None", "[1, 2]")',
    ]
    assert server.sleeps == [5, 5, 5]
    assert len(server.sessions) == 2 and released_once(server)

    [row] = store.get_nodes("Doc")
    assert props(row) == {"name": "doc-1", **properties, "missing": "None", "tags": "[1, 2]"}


@pytest.mark.parametrize(
    ("identifier", "properties", "create", "insert"),
    [
        ("a", None, "Doc(name string)", 'Doc(name) VALUES "a":("a")'),
        ("a", {}, "Doc(name string)", 'Doc(name) VALUES "a":("a")'),
        ("a", {"size": 2, "name": "b"}, "Doc(name string, size int64)", 'Doc(name, size) VALUES "a":("b", 2)'),
        (7, None, "Doc(name int64)", 'Doc(name) VALUES "7":(7)'),
    ],
    ids=["no-properties", "empty-properties", "identifier-overridden", "numeric-identifier"],
)
def test_upsert_node_identifying_property(server, store, identifier, properties, create, insert):
    store.upsert_node("Doc", "name", identifier, properties)

    assert server.statements[2] == f"CREATE TAG IF NOT EXISTS {create}"
    assert server.statements[4] == f"INSERT VERTEX IF NOT EXISTS {insert}"


@pytest.mark.parametrize(
    ("properties", "statements"),
    [
        (
            {"weight": 2, "note": "see"},
            ["USE tovu", "DESCRIBE EDGE CITES", "CREATE EDGE IF NOT EXISTS CITES(weight int64, note string)",
             "USE tovu", 'INSERT EDGE IF NOT EXISTS CITES(weight, note) VALUES "a"->"b":(2, "see")'],
        ),
        (None, ["USE tovu", 'INSERT EDGE IF NOT EXISTS CITES VALUES "a"->"b":()']),
        ({}, ["USE tovu", 'INSERT EDGE IF NOT EXISTS CITES VALUES "a"->"b":()']),
    ],
)
def test_upsert_relationship_statements(server, store, properties, statements):
    # The node keys take no part in the statement.
    store.upsert_relationship("", "a", "CITES", "whatever", "b", properties)

    assert server.statements == statements
    assert released_once(server)


def test_deletes_address_vertices_and_edges_by_identifier(server, store):
    store.upsert_node("Doc", "name", "a")
    store.upsert_node("Doc", "name", "b")
    store.upsert_relationship("name", "a", "CITES", "name", "b", {"weight": 1})
    server.statements.clear()

    store.delete_relationship("ignored", "a", "CITES", "ignored", "b")
    store.delete_node("Ignored", "ignored", "b")

    assert server.statements == [
        "USE tovu", 'DELETE EDGE CITES "a"->"b"',
        "USE tovu", 'DELETE VERTEX "b"',
    ]
    assert server.space().edges == {}
    assert list(server.space().vertices) == ["a"]


@pytest.mark.parametrize(
    ("call", "statement"),
    [
        (lambda s: s.get_nodes(), "MATCH (v) RETURN v"),
        (lambda s: s.get_nodes(""), "MATCH (v) RETURN v"),
        (lambda s: s.get_nodes("Doc"), "MATCH (v:Doc) RETURN v"),
        (lambda s: s.get_relationships(), "MATCH (v1)-[e]->(v2) RETURN v1, e, v2"),
        (lambda s: s.get_relationships("", ""), "MATCH (v1)-[e]->(v2) RETURN v1, e, v2"),
        (lambda s: s.get_relationships("a"), 'MATCH (v1)-[e]->(v2) WHERE id(v1) == "a" RETURN v1, e, v2'),
        (lambda s: s.get_relationships(relation="CITES"),
         'MATCH (v1)-[e]->(v2) WHERE type(e) == "CITES" RETURN v1, e, v2'),
        (lambda s: s.get_relationships("a", "CITES"),
         'MATCH (v1)-[e]->(v2) WHERE id(v1) == "a" AND type(e) == "CITES" RETURN v1, e, v2'),
    ],
)
def test_read_statements(server, store, call, statement):
    call(store)
    assert server.statements == ["USE tovu", statement]


def test_get_relationships_filters_and_returns_both_ends(server, store):
    for name in ("a", "b", "c"):
        store.upsert_node("Doc", "name", name)
    store.upsert_relationship("name", "a", "CITES", "name", "b", {"weight": 1})
    store.upsert_relationship("name", "b", "CITES", "name", "c", {"weight": 2})
    store.upsert_relationship("name", "a", "LIKES", "name", "c", {"weight": 3})

    rows = store.get_relationships("a", "CITES")

    [row] = rows
    assert list(row) == ["v1", "e", "v2"]
    edge = row["e"].as_relationship()
    assert (edge.edge_name(), edge.start_vertex_id().cast(), edge.end_vertex_id().cast()) == ("CITES", "a", "b")
    assert edge.properties()["weight"].cast() == 1
    assert len(store.get_relationships(relation="CITES")) == 2
    assert len(store.get_relationships("a")) == 2


# --- query results ------------------------------------------------------------------------------------------------


def test_query_turns_records_into_rows_in_order(server, store):
    assert store.query("MATCH (v:Doc) RETURN v") == []  # succeeds with a column and no records
    for name in ("first", "second", "third"):
        store.upsert_node("Doc", "name", name)

    rows = store.query("MATCH (v:Doc) RETURN v", {"unused": 1})

    assert [list(row) for row in rows] == [["v"]] * 3
    assert [props(row)["name"] for row in rows] == ["first", "second", "third"]


@pytest.mark.parametrize(
    "statement",
    ["MATCH (v:Doc RETURN v", 'INSERT VERTEX IF NOT EXISTS Missing(name) VALUES "a":("a")'],
    ids=["rejected-by-parser", "rejected-by-server"],
)
def test_failed_statement_gives_empty_list_and_releases(server, store, statement):
    assert store.query(statement) == []
    assert len(server.sessions) == 1 and released_once(server)


# --- sessions on the ways out -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("pattern", "call"),
    [
        (r"^MATCH", lambda s: s.get_nodes()),
        (r"^USE", lambda s: s.query("MATCH (v) RETURN v")),
        (r"^DESCRIBE", lambda s: s.upsert_node("Doc", "name", "a")),
        (r"^CREATE", lambda s: s.upsert_relationship("k", "a", "CITES", "k", "b", {"weight": 1})),
        (r"^INSERT", lambda s: s.upsert_node("Doc", "name", "a")),
    ],
)
def test_client_error_propagates_after_release(server, store, pattern, call):
    error = IOErrorException(IOErrorException.E_CONNECT_BROKEN, "connection broken")
    server.raise_when(pattern, error)

    with pytest.raises(IOErrorException) as caught:
        call(store)

    assert caught.value is error
    assert server.sessions and released_once(server)
    if pattern != r"^INSERT":
        assert not any(statement.startswith("INSERT") for statement in server.statements)


@pytest.mark.parametrize(
    "call",
    [lambda s: s.query("MATCH (v) RETURN v"), lambda s: s.upsert_node("Doc", "name", "a")],
)
def test_session_refused_propagates_with_nothing_to_release(server, call):
    store = NebulaGraphDataStore("graph.local", 9669, "root", "wrong", "tovu")

    with pytest.raises(AuthFailedException):
        call(store)

    assert server.sessions == [] and server.statements == []


# --- values holding quotes and backslashes ----------------------------------------------------------------------

AWKWARD_TEXTS = [
    'She said "hello"',
    "C:\\temp\\new",
    "ends with a backslash \\",
    '\\"',
    "two\nlines\r\n",
    '"); DELETE VERTEX "victim',
    "",
]


@pytest.mark.parametrize("text", AWKWARD_TEXTS)
def test_text_is_stored_as_given(server, store, text):
    store.upsert_node("Doc", "name", "victim", {"body": "plain", "tags": []})
    assert store.upsert_node("Doc", "name", "doc", {"body": text, "tags": [text]}) == []

    stored = {props(row)["name"]: props(row) for row in store.get_nodes("Doc")}
    assert stored["doc"]["body"] == text
    assert stored["doc"]["tags"] == str([text])
    assert "victim" in stored


@pytest.mark.parametrize("identifier", ['say "hi"', "back\\slash\\", 'a", "victim'])
def test_identifiers_round_trip(server, store, identifier):
    store.upsert_node("Doc", "name", "victim")
    store.upsert_node("Doc", "name", identifier)
    store.upsert_relationship("name", identifier, "CITES", "name", "victim", {"weight": 1})

    [row] = store.get_relationships(identifier, "CITES")
    assert row["v1"].as_node().get_id().cast() == identifier
    assert props(row, "v1")["name"] == identifier

    store.delete_relationship("name", identifier, "CITES", "name", "victim")
    store.delete_node("Doc", "name", identifier)
    assert list(server.space().vertices) == ["victim"]
    assert server.space().edges == {}


@pytest.mark.parametrize(
    ("call", "expected_run"),
    [
        (lambda s: s.delete_node("Doc", "name", 'a", "victim'), ['DELETE VERTEX a", "victim']),
        (
            lambda s: s.upsert_node("Doc", "name", "a", {"body": 'x"), "intruder":("intruder", "y'}),
            ["INSERT VERTEX Doc a"],
        ),
        (
            lambda s: s.upsert_relationship("k", 'a"->"victim":(); DELETE VERTEX "victim', "CITES", "k", "b"),
            ['INSERT EDGE CITES a"->"victim":(); DELETE VERTEX "victim->b'],
        ),
    ],
    ids=["delete-list", "insert-extra-row", "extra-statement"],
)
def test_crafted_values_cannot_add_to_the_statement(server, store, call, expected_run):
    store.upsert_node("Doc", "name", "victim", {"body": "plain"})
    server.space().edge_types["CITES"] = []
    server.executed.clear()

    call(store)

    ran = [entry for entry in server.executed if not entry.startswith(("USE", "DESCRIBE", "CREATE"))]
    assert ran == expected_run
    assert "victim" in server.space().vertices
    assert "intruder" not in server.space().vertices
