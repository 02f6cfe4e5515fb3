"""NebulaGraph store against the client-level double in tests/support/fake_nebula.py.

No server can run here: the double stands in for the client's `Config`, `ConnectionPool` and `Session`, answers
with real client result sets, and keeps a small graph so that writes can be read back.
"""

import datetime
import math
import re
from enum import Enum, IntEnum
from pathlib import Path
from types import MappingProxyType
from zoneinfo import ZoneInfo

import numpy
import pytest
from nebula3.common.ttypes import Date, DateTime, NList, NMap, NullType, Time, Value
from nebula3.Exception import AuthFailedException, IOErrorException

import tovu_datastore.graph_data_store.nebula_graph_data_store as nebula_module
from tests.support.fake_nebula import RESERVED_KEYWORDS, UNRESERVED_KEYWORDS, FakeNebulaServer, install
from tests.support.readme import readme_example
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


@pytest.mark.parametrize(
    ("space", "use"),
    [("tovu", "USE tovu"), ("graph_2", "USE graph_2"), ("Data", "USE `Data`"), ("match", "USE `match`"),
     ("图谱", "USE `图谱`"), ("`my docs`", "USE `my docs`")],
)
def test_space_is_selected_by_its_exact_name(monkeypatch, space, use):
    server = FakeNebulaServer(spaces=(space.strip("`"),))
    install(monkeypatch, nebula_module, server)
    store = NebulaGraphDataStore("graph.local", 9669, "root", "nebula", space)

    store.upsert_node("Doc", "name", "a")

    assert server.statements[0] == use
    assert server.executed[0] == f"USE {space.strip('`')}"
    assert len(store.get_nodes("Doc")) == 1


@pytest.mark.parametrize(
    ("space", "error"),
    [('tovu; DELETE VERTEX "d1"', ValueError), ("tovu\u00a0", ValueError), ("", ValueError),
     ("`tovu.x`", ValueError), ("_tovu", ValueError), (7, TypeError), (None, TypeError)],
)
def test_space_name_is_checked_at_construction(server, space, error):
    with pytest.raises(error):
        NebulaGraphDataStore("graph.local", 9669, "root", "nebula", space)

    assert server.pools == [] and server.configs == [] and server.statements == []


class Level(IntEnum):
    LOW = 1


class Score(float):
    pass


@pytest.mark.parametrize(
    ("value", "expected"),
    [(True, "bool"), (7, "int64"), (2.5, "double"), ("text", "string"), ([1, 2], "string"), (None, "string"),
     ({"a": 1}, "string"), (Level.LOW, "int64"), (numpy.float64(0.5), "double"), (Score(1.5), "double"),
     (numpy.True_, "string"), (numpy.int64(3), "string")],
)
def test_infer_type_follows_the_value_rule(value, expected):
    # Any int or float is a number (bool first); numpy's own integers and booleans are no int, so they are text.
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
        "draft": True, "public": False, "missing": None, "topics": [1, 2],
    }

    assert store.upsert_node("Doc", "name", "doc-1", properties) == []

    assert server.statements == [
        "USE tovu",
        "DESCRIBE TAG Doc",
        "CREATE TAG IF NOT EXISTS Doc(name string, title string, pages int64, delta int64, whole double, "
        "ratio double, tiny double, draft bool, public bool, missing string, topics string)",
        "USE tovu",
        'INSERT VERTEX IF NOT EXISTS Doc(name, title, pages, delta, whole, ratio, tiny, draft, public, missing, '
        'topics) VALUES "doc-1":("doc-1", "Plain text", 30, -2, 4.0, 1.5, 1e-05, True, False, "None", "[1, 2]")',
    ]
    assert server.sleeps == [5, 5, 5]
    assert len(server.sessions) == 2 and released_once(server)

    [row] = store.get_nodes("Doc")
    assert props(row) == {"name": "doc-1", **properties, "missing": "None", "topics": "[1, 2]"}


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
    store.upsert_node("Doc", "name", "victim", {"body": "plain", "topics": []})
    assert store.upsert_node("Doc", "name", "doc", {"body": text, "topics": [text]}) == []

    stored = {props(row)["name"]: props(row) for row in store.get_nodes("Doc")}
    assert stored["doc"]["body"] == text
    assert stored["doc"]["topics"] == str([text])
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


# --- names --------------------------------------------------------------------------------------------------------

INJECTED_TAG = 'Person(name string); DELETE VERTEX "alice"; CREATE TAG IF NOT EXISTS Evil'


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda s: s.upsert_node(INJECTED_TAG, "name", "bob"), INJECTED_TAG),
        (lambda s: s.upsert_node("Doc Type", "name", "bob"), "Doc Type"),
        (lambda s: s.upsert_node("2Doc", "name", "bob"), "2Doc"),
        (lambda s: s.upsert_node("_Doc", "name", "bob"), "_Doc"),
        (lambda s: s.upsert_node("Doc\n", "name", "bob"), "Doc\n"),
        (lambda s: s.upsert_node("文档 x", "name", "bob"), "文档 x"),
        (lambda s: s.upsert_node("Doc\ud800", "name", "bob"), "Doc\ud800"),
        (lambda s: s.upsert_node("`Doc`Type`", "name", "bob"), "`Doc`Type`"),
        (lambda s: s.upsert_node("`Doc\\`", "name", "bob"), "`Doc\\`"),
        (lambda s: s.upsert_node("`Doc\nType`", "name", "bob"), "`Doc\nType`"),
        (lambda s: s.upsert_node("``", "name", "bob"), "``"),
        (lambda s: s.upsert_node("`Doc", "name", "bob"), "`Doc"),
        (lambda s: s.upsert_node("", "name", "bob"), ""),
        (lambda s: s.upsert_node("Doc", "name)", "bob"), "name)"),
        (lambda s: s.upsert_node("Doc", "name", "bob", {"a, b": 1}), "a, b"),
        (lambda s: s.upsert_relationship("k", "bob", "CITES; DROP SPACE tovu", "k", "alice"), "CITES; DROP SPACE tovu"),
        (lambda s: s.upsert_relationship("k", "bob", "CITES", "k", "alice", {"w-1": 1}), "w-1"),
        (lambda s: s.delete_relationship("k", "bob", 'CITES "a"->"b", Evil', "k", "alice"), 'CITES "a"->"b", Evil'),
        (lambda s: s.get_nodes("Doc) RETURN v; DELETE VERTEX \"alice\"; MATCH (v"),
         "Doc) RETURN v; DELETE VERTEX \"alice\"; MATCH (v"),
        (lambda s: s._create_schema("Doc", {"x y": 1}, "TAG"), "x y"),
        # What the server's lexer reads as a blank or as no letter: no identifier, so refused.
        (lambda s: s.upsert_node("Doc\u00a0", "name", "bob"), "Doc\u00a0"),
        (lambda s: s.delete_relationship("k", "bob", "follows\u00a0", "k", "alice"), "follows\u00a0"),
        (lambda s: s.upsert_node("Doc", "name", "bob", {"\u00a0pages": 1}), "\u00a0pages"),
        (lambda s: s.upsert_node("\ufeffDoc", "name", "bob"), "\ufeffDoc"),
        (lambda s: s.upsert_node("Doc\ufeff", "name", "bob"), "Doc\ufeff"),
        (lambda s: s.upsert_node("Doc😀", "name", "bob"), "Doc😀"),
        (lambda s: s.get_nodes("文档\u3000"), "文档\u3000"),
        (lambda s: s.upsert_node("_文档", "name", "bob"), "_文档"),
        (lambda s: s.upsert_node("١文档", "name", "bob"), "١文档"),
        # What backquotes cannot carry.
        (lambda s: s.upsert_node("`Doc.Type`", "name", "bob"), "`Doc.Type`"),
        (lambda s: s.upsert_node("Doc", "`name\x00`", "bob"), "`name\x00`"),
        (lambda s: s.upsert_node("`Doc\rType`", "name", "bob"), "`Doc\rType`"),
        (lambda s: s.upsert_node("`Doc\ud800`", "name", "bob"), "`Doc\ud800`"),
        (lambda s: s.upsert_node("`", "name", "bob"), "`"),
        (lambda s: s.upsert_node("Doc`", "name", "bob"), "Doc`"),
        # More than 4096 bytes of UTF-8, bare, in backquotes or beyond ASCII.
        (lambda s: s.upsert_node("a" * 4097, "name", "bob"), "a" * 40),
        (lambda s: s.upsert_node("`" + "a" * 4097 + "`", "name", "bob"), "`" + "a" * 39),
        (lambda s: s.upsert_node("Doc", "name", "bob", {"é" * 2049: 1}), "é" * 40),
    ],
)
def test_names_that_are_not_plain_identifiers_are_refused_before_anything_is_sent(server, store, call, name):
    store.upsert_node("Person", "name", "alice")
    server.statements.clear()
    sessions = len(server.sessions)

    with pytest.raises(ValueError) as caught:
        call(store)

    assert repr(name).rstrip("'") in str(caught.value)
    assert server.statements == [] and len(server.sessions) == sessions
    assert "alice" in server.space().vertices


@pytest.mark.parametrize(
    "call",
    [lambda s: s.upsert_node(7, "name", "a"), lambda s: s.upsert_node("Doc", "name", "a", {1: "x"}),
     lambda s: s.upsert_relationship("k", "a", None, "k", "b")],
)
def test_names_that_are_not_text_are_refused_before_anything_is_sent(server, store, call):
    with pytest.raises(TypeError):
        call(store)
    assert server.statements == []


def test_plain_names_with_digits_and_underscores_are_written_as_given(server, store):
    store.upsert_node("Doc_v2", "doc_id", "a", {"page_2": 1})
    store.upsert_node("Doc_v2", "doc_id", "b")
    store.upsert_relationship("doc_id", "a", "cites_v2", "doc_id", "b", {"w8": 1})

    assert [statement for statement in server.statements if statement.startswith(("CREATE", "INSERT"))] == [
        "CREATE TAG IF NOT EXISTS Doc_v2(doc_id string, page_2 int64)",
        'INSERT VERTEX IF NOT EXISTS Doc_v2(doc_id, page_2) VALUES "a":("a", 1)',
        'INSERT VERTEX IF NOT EXISTS Doc_v2(doc_id) VALUES "b":("b")',
        "CREATE EDGE IF NOT EXISTS cites_v2(w8 int64)",
        'INSERT EDGE IF NOT EXISTS cites_v2(w8) VALUES "a"->"b":(1)',
    ]
    assert len(store.get_relationships("a", "cites_v2")) == 1


# A name, the text each statement writes for it, and the name the server keeps.
NAMES = [
    ("Doc", "Doc", "Doc"),
    ("doc_v2", "doc_v2", "doc_v2"),
    # Unreserved keywords in lowercase are read as themselves: written bare, as before.
    ("data", "data", "data"),
    ("values", "values", "values"),
    ("status", "status", "status"),
    # In any other letter case the server would read their lowercase text, so they go in backquotes.
    ("Data", "`Data`", "Data"),
    ("DATA", "`DATA`", "DATA"),
    ("Status", "`Status`", "Status"),
    ("Value", "`Value`", "Value"),
    ("Comment", "`Comment`", "Comment"),
    ("User", "`User`", "User"),
    # Reserved keywords, in any letter case, cannot be bare at all.
    ("date", "`date`", "date"),
    ("tags", "`tags`", "tags"),
    ("Return", "`Return`", "Return"),
    ("wHeRe", "`wHeRe`", "wHeRe"),
    ("right", "`right`", "right"),
    ("INNER", "`INNER`", "INNER"),
    ("Outer", "`Outer`", "Outer"),
    ("semi", "`semi`", "semi"),
    ("anti", "`anti`", "anti"),
    # Beyond ASCII every identifier goes in backquotes, whatever the lexer's byte classes make of it.
    ("Dóc", "`Dóc`", "Dóc"),
    ("文档", "`文档`", "文档"),
    ("映射", "`映射`", "映射"),
    ("Ｄｏｃ", "`Ｄｏｃ`", "Ｄｏｃ"),
    ("ſtring", "`ſtring`", "ſtring"),
    ("doc_١", "`doc_١`", "doc_١"),
    # Given in backquotes: written as given, kept without them.
    ("`Doc Type`", "`Doc Type`", "Doc Type"),
    ("`match`", "`match`", "match"),
    ("`_x`", "`_x`", "_x"),
]


@pytest.mark.parametrize(("name", "written", "kept"), NAMES, ids=[name for name, _, _ in NAMES])
def test_names_are_written_so_that_the_server_reads_exactly_them(server, store, name, written, kept):
    store.upsert_node(name, "key", "a", {name: 1})
    store.upsert_relationship("k", "a", name, "k", "a", {name: 2})
    nodes = store.get_nodes(name)
    edges = store.get_relationships("a", name)
    store.delete_relationship("k", "a", name, "k", "a")

    assert [statement for statement in server.statements if statement != "USE tovu"] == [
        f"DESCRIBE TAG {written}",
        f"CREATE TAG IF NOT EXISTS {written}(key string, {written} int64)",
        f'INSERT VERTEX IF NOT EXISTS {written}(key, {written}) VALUES "a":("a", 1)',
        f"DESCRIBE EDGE {written}",
        f"CREATE EDGE IF NOT EXISTS {written}({written} int64)",
        f'INSERT EDGE IF NOT EXISTS {written}({written}) VALUES "a"->"a":(2)',
        f"MATCH (v:{written}) RETURN v",
        f'MATCH (v1)-[e]->(v2) WHERE id(v1) == "a" AND type(e) == "{kept}" RETURN v1, e, v2',
        f'DELETE EDGE {written} "a"->"a"',
    ]
    space = server.space()
    assert space.tags == {kept: [("key", "string"), (kept, "int64")]}
    assert props(nodes[0], tag=kept) == {"key": "a", kept: 1}
    [row] = edges
    edge = row["e"].as_relationship()
    assert (edge.edge_name(), edge.properties()[kept].cast()) == (kept, 2)
    assert space.edges == {}


@pytest.mark.parametrize(
    ("name", "written"),
    [("a" * 4096, "a" * 4096), ("`" + "é" * 2048 + "`", "`" + "é" * 2048 + "`"), ("é" * 2048, "`" + "é" * 2048 + "`")],
    ids=["bare", "backquoted", "beyond-ascii"],
)
def test_names_of_4096_bytes_are_taken(server, store, name, written):
    store.upsert_node(name, "key", "a")
    assert server.statements[-1] == f'INSERT VERTEX IF NOT EXISTS {written}(key) VALUES "a":("a")'
    assert len(store.get_nodes(name)) == 1


def _reference_lists() -> dict[str, frozenset[str]]:
    """The keyword lists of tests/support/ngql-names-3.8.md, read from the server's lexer and grammar."""
    text = (Path(__file__).parents[1] / "support" / "ngql-names-3.8.md").read_text(encoding="utf-8")
    lists = {}
    for kind in ("UNRESERVED", "RESERVED"):
        match = re.search(f"^{kind} \\((\\d+)[^)]*\\):\\n(.*?)\\n\\n", text, re.MULTILINE | re.DOTALL)
        words = frozenset(match.group(2).split())
        assert len(words) == int(match.group(1))
        lists[kind] = words
    return lists


def test_keyword_lists_are_the_servers():
    lists = _reference_lists()
    assert nebula_module._RESERVED_WORDS == RESERVED_KEYWORDS == lists["RESERVED"]
    assert nebula_module._UNRESERVED_WORDS == UNRESERVED_KEYWORDS == lists["UNRESERVED"]


def test_names_the_server_takes_are_written_as_given_and_reach_their_types(server, store):
    store.upsert_node("文档", "名称", "a", {"Dóc": 1, "`match`": "x"})
    store.upsert_node("`Doc Type`", "`from`", "b")
    store.upsert_relationship("k", "a", "`Cites Doc`", "k", "b", {"权重": 2})
    store.upsert_relationship("k", "a", "引用", "k", "b")  # no properties: the edge type is made by hand
    store.upsert_relationship("k", "b", "offset", "k", "a", {"restart": True})

    assert [statement for statement in server.statements if statement.startswith(("CREATE", "INSERT"))] == [
        "CREATE TAG IF NOT EXISTS `文档`(`名称` string, `Dóc` int64, `match` string)",
        'INSERT VERTEX IF NOT EXISTS `文档`(`名称`, `Dóc`, `match`) VALUES "a":("a", 1, "x")',
        "CREATE TAG IF NOT EXISTS `Doc Type`(`from` string)",
        'INSERT VERTEX IF NOT EXISTS `Doc Type`(`from`) VALUES "b":("b")',
        "CREATE EDGE IF NOT EXISTS `Cites Doc`(`权重` int64)",
        'INSERT EDGE IF NOT EXISTS `Cites Doc`(`权重`) VALUES "a"->"b":(2)',
        'INSERT EDGE IF NOT EXISTS `引用` VALUES "a"->"b":()',
        "CREATE EDGE IF NOT EXISTS offset(restart bool)",
        'INSERT EDGE IF NOT EXISTS offset(restart) VALUES "b"->"a":(True)',
    ]
    space = server.space()
    assert space.tags == {
        "文档": [("名称", "string"), ("Dóc", "int64"), ("match", "string")],
        "Doc Type": [("from", "string")],
    }
    assert props(store.get_nodes("文档")[0], tag="文档") == {"名称": "a", "Dóc": 1, "match": "x"}
    assert [row["v"].as_node().get_id().cast() for row in store.get_nodes("`Doc Type`")] == ["b"]
    [row] = store.get_relationships("a", "`Cites Doc`")
    assert row["e"].as_relationship().edge_name() == "Cites Doc"

    store.delete_relationship("k", "a", "`Cites Doc`", "k", "b")
    assert ("Cites Doc", "a", "b") not in space.edges and ("offset", "b", "a") in space.edges


class Label(str, Enum):
    DOC = "Doc"
    NAME = "name"
    PAGES = "pages"
    CITES = "CITES"
    SPACE = "tovu"  # a space name goes into the USE statement the same way


class Disguised(str):
    """Text whose `format` and `str` say something other than its own value."""

    def __format__(self, spec):
        return 'Doc) RETURN v; DELETE VERTEX "alice"; MATCH (v'

    def __str__(self):
        return "Evil"


@pytest.mark.parametrize("make", [Label, Disguised], ids=["str-enum", "str-subclass"])
def test_names_are_written_as_the_text_that_was_checked(server, make):
    store = NebulaGraphDataStore("graph.local", 9669, "root", "nebula", make("tovu"))

    store.upsert_node(make("Doc"), make("name"), "alice", {make("pages"): 3})
    store.upsert_node(make("Doc"), make("name"), "bob", {make("pages"): 4})
    store.upsert_relationship("k", "alice", make("CITES"), "k", "bob", {make("pages"): 1})
    store.upsert_relationship("k", "bob", make("CITES"), "k", "alice")
    assert len(store.get_nodes(make("Doc"))) == 2
    assert len(store.get_relationships(relation=make("CITES"))) == 2
    store.delete_relationship("k", "alice", make("CITES"), "k", "bob")

    assert [statement for statement in server.statements if statement != "USE tovu"] == [
        "DESCRIBE TAG Doc",
        "CREATE TAG IF NOT EXISTS Doc(name string, pages int64)",
        'INSERT VERTEX IF NOT EXISTS Doc(name, pages) VALUES "alice":("alice", 3)',
        "DESCRIBE TAG Doc",
        'INSERT VERTEX IF NOT EXISTS Doc(name, pages) VALUES "bob":("bob", 4)',
        "DESCRIBE EDGE CITES",
        "CREATE EDGE IF NOT EXISTS CITES(pages int64)",
        'INSERT EDGE IF NOT EXISTS CITES(pages) VALUES "alice"->"bob":(1)',
        'INSERT EDGE IF NOT EXISTS CITES VALUES "bob"->"alice":()',
        "MATCH (v:Doc) RETURN v",
        'MATCH (v1)-[e]->(v2) WHERE type(e) == "CITES" RETURN v1, e, v2',
        'DELETE EDGE CITES "alice"->"bob"',
    ]
    assert list(server.space().edges) == [("CITES", "bob", "alice")]
    assert list(server.space().vertices) == ["alice", "bob"]


# --- the double refuses what the server's lexer refuses -------------------------------------------------------------


@pytest.mark.parametrize(
    ("statement", "accepted"),
    [
        ("CREATE TAG IF NOT EXISTS _Doc(name string)", False),
        ("CREATE TAG IF NOT EXISTS Doc(_name string)", False),
        ("CREATE TAG IF NOT EXISTS Doc(timestamp string)", False),
        ("CREATE TAG IF NOT EXISTS Doc(join string)", False),
        ("CREATE TAG IF NOT EXISTS Doc(Left string)", False),
        ("CREATE TAG IF NOT EXISTS Doc(name string)\u3000", False),  # a blank outside ASCII is a letter
        # Keywords that are not reserved remain usable as names.
        ("CREATE TAG IF NOT EXISTS Doc(values string, count int64, user string, offset bool, restart bool)", True),
        ("CREATE TAG IF NOT EXISTS `Doc`(`timestamp` string, `_x` string, `a b` string)", True),
        ("CREATE TAG IF NOT EXISTS Doc(ſtring string, ınt64 int64, é1 string)", True),
    ],
)
def test_double_refuses_names_the_server_refuses(server, store, statement, accepted):
    store.query(statement)
    assert ("Doc" in server.space().tags) is accepted
    assert "_Doc" not in server.space().tags


@pytest.mark.parametrize(
    ("statement", "tags"),
    [
        # Bare unreserved keywords stand for their lowercase text; in backquotes a name is exact.
        ("CREATE TAG IF NOT EXISTS Data(Status string, VALUE int64, comment bool)",
         {"data": [("status", "string"), ("value", "int64"), ("comment", "bool")]}),
        ("CREATE TAG IF NOT EXISTS `Data`(`Status` string, `tags` string)",
         {"Data": [("Status", "string"), ("tags", "string")]}),
        # Reserved keywords, bare, in any letter case: a syntax error.
        ("CREATE TAG IF NOT EXISTS Right(x string)", {}),
        ("CREATE TAG IF NOT EXISTS Doc(inner string)", {}),
        ("CREATE TAG IF NOT EXISTS Doc(OUTER string)", {}),
        ("CREATE TAG IF NOT EXISTS Doc(semi string)", {}),
        ("CREATE TAG IF NOT EXISTS Doc(Anti string)", {}),
        # U+00A0 is a blank; the lexer's byte classes decide what else is a letter.
        ("CREATE TAG IF NOT EXISTS Doc\u00a0(x string)", {"Doc": [("x", "string")]}),
        ("CREATE TAG IF NOT EXISTS 映射(x string)", {}),
        ("CREATE TAG IF NOT EXISTS Ｄoc(x string)", {}),
        ("CREATE TAG IF NOT EXISTS \ufeffDoc(x string)", {}),
        ("CREATE TAG IF NOT EXISTS 文档(名称 string)", {"文档": [("名称", "string")]}),
        ("CREATE TAG IF NOT EXISTS `映射`(`Ｄoc` string)", {"映射": [("Ｄoc", "string")]}),
        # Between backquotes: a dot is refused, a backslash escapes, a NUL ends the name.
        ("CREATE TAG IF NOT EXISTS `Doc.x`(x string)", {}),
        ("CREATE TAG IF NOT EXISTS `D\\to`(x string)", {"D\to": [("x", "string")]}),
        ("CREATE TAG IF NOT EXISTS `Do\x00c`(x string)", {"Do": [("x", "string")]}),
        # At most 4096 bytes, bare or in backquotes.
        (f"CREATE TAG IF NOT EXISTS {'a' * 4096}(x string)", {"a" * 4096: [("x", "string")]}),
        (f"CREATE TAG IF NOT EXISTS {'a' * 4097}(x string)", {}),
        (f"CREATE TAG IF NOT EXISTS `{'é' * 2049}`(x string)", {}),
    ],
)
def test_double_reads_names_as_the_server_does(server, store, statement, tags):
    store.query(statement)
    assert server.space().tags == tags


@pytest.mark.parametrize(
    ("value", "stored"),
    [(2**63 - 1, True), (-(2**63), True), (2**63, False), (-(2**63) - 1, False), (10**30, False)],
)
def test_double_refuses_integers_beyond_64_bits(server, store, value, stored):
    server.space().tags["Doc"] = [("name", "string"), ("size", "int64")]

    store.query(f'INSERT VERTEX IF NOT EXISTS Doc(name, size) VALUES "a":("a", {value})')

    assert ("a" in server.space().vertices) is stored
    if stored:
        [row] = store.get_nodes("Doc")
        assert props(row)["size"] == value


# --- values the server cannot store ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "shown"),
    [
        (lambda s: s.upsert_node("Doc", "name", "a", {"size": 2**63}), "9223372036854775808"),
        (lambda s: s.upsert_node("Doc", "name", "a", {"size": -(2**63) - 1}), "-9223372036854775809"),
        (lambda s: s.upsert_node("Doc", "size", 10**30), "1000000000000000000000000000000"),
        (lambda s: s.upsert_node("Doc", "name", "a", {"ratio": math.nan}), "nan"),
        (lambda s: s.upsert_node("Doc", "name", "a", {"ratio": math.inf}), "inf"),
        (lambda s: s.upsert_relationship("k", "a", "CITES", "k", "b", {"weight": -math.inf}), "-inf"),
        (lambda s: s.upsert_relationship("k", "a", "CITES", "k", "b", {"weight": 2**64}), "18446744073709551616"),
        (lambda s: s.upsert_node("Doc", "name", "a", {"body": "lone \ud800"}), "'lone \\ud800'"),
        (lambda s: s.upsert_node("Doc", "name", "\udc00"), "'\\udc00'"),
        (lambda s: s.upsert_relationship("k", "a\ud800", "CITES", "k", "b"), "'a\\ud800'"),
        (lambda s: s.delete_node("Doc", "name", "a\ud800"), "'a\\ud800'"),
        (lambda s: s.query('MATCH (v) WHERE id(v) == "\ud800" RETURN v'), "\\ud800"),
    ],
)
def test_values_the_server_cannot_take_are_refused_before_any_session(server, store, call, shown):
    with pytest.raises(ValueError) as caught:
        call(store)

    assert shown in str(caught.value)
    assert server.sessions == [] and server.statements == []


class Pages(int, Enum):
    FEW = 3


class Loud(int):
    def __str__(self):
        return '1, "intruder"'


def test_numbers_are_written_as_their_own_numeric_text(server, store):
    store.upsert_node("Doc", "name", "a", {"pages": 1, "ratio": 0.5})

    assert store.upsert_node("Doc", "name", "b", {"pages": Pages.FEW, "ratio": float(2)}) == []
    store.upsert_node("Doc", "name", "c", {"pages": Loud(4)})

    assert server.statements[-1] == 'INSERT VERTEX IF NOT EXISTS Doc(name, pages) VALUES "c":("c", 4)'
    stored = {props(row)["name"]: props(row) for row in store.get_nodes("Doc")}
    assert stored["b"] == {"name": "b", "pages": 3, "ratio": 2.0}
    assert stored["c"] == {"name": "c", "pages": 4}


@pytest.mark.parametrize(
    ("value", "column", "written", "stored"),
    [
        (Pages.FEW, "int64", "3", 3),
        (Level.LOW, "int64", "1", 1),
        (Loud(4), "int64", "4", 4),
        (numpy.float64(0.25), "double", "0.25", 0.25),
        (numpy.float64(3), "double", "3.0", 3.0),
        (Score(1e-05), "double", "1e-05", 1e-05),
        (numpy.int64(7), "string", '"7"', "7"),  # no int: stored as its text, as before
    ],
    ids=["int-enum", "int-enum-2", "int-subclass", "numpy-float", "numpy-float-whole", "float-subclass", "numpy-int"],
)
def test_numbers_of_every_numeric_class_make_their_column_and_are_stored(server, store, value, column, written,
                                                                         stored):
    assert store.upsert_node("Doc", "name", "a", {"score": value}) == []
    store.upsert_relationship("k", "a", "RATES", "k", "a", {"score": value})

    assert [statement for statement in server.statements if statement.startswith(("CREATE", "INSERT"))] == [
        f"CREATE TAG IF NOT EXISTS Doc(name string, score {column})",
        f'INSERT VERTEX IF NOT EXISTS Doc(name, score) VALUES "a":("a", {written})',
        f"CREATE EDGE IF NOT EXISTS RATES(score {column})",
        f'INSERT EDGE IF NOT EXISTS RATES(score) VALUES "a"->"a":({written})',
    ]
    [row] = store.get_nodes("Doc")
    assert props(row) == {"name": "a", "score": stored}
    [row] = store.get_relationships("a", "RATES")
    assert row["e"].as_relationship().properties()["score"].cast() == stored


# --- parameters ---------------------------------------------------------------------------------------------------

EDGES_FROM = "MATCH (v1)-[e]->(v2) WHERE id(v1) == $vid RETURN v1, e, v2"


@pytest.fixture
def cites(server, store):
    """Vertices alice, bob and carol, with alice -> bob and bob -> carol."""
    for name in ("alice", "bob", "carol"):
        store.upsert_node("Person", "name", name)
    store.upsert_relationship("name", "alice", "CITES", "name", "bob", {"weight": 1})
    store.upsert_relationship("name", "bob", "CITES", "name", "carol", {"weight": 2})
    server.statements.clear()
    return store


def test_parameters_are_bound_by_the_client(server, cites):
    rows = cites.query(EDGES_FROM, {"vid": "alice"})

    [row] = rows
    assert row["v2"].as_node().get_id().cast() == "bob"
    assert server.statements == ["USE tovu", EDGES_FROM]
    assert server.received_parameters == [{"vid": Value(sVal=b"alice")}]
    # The same statement with the value written in gives the same row.
    [written] = cites.query(EDGES_FROM.replace("$vid", '"alice"'))
    assert written["v2"].as_node().get_id().cast() == "bob"
    assert cites.query(EDGES_FROM, {"vid": "bob"})[0]["v2"].as_node().get_id().cast() == "carol"


@pytest.mark.parametrize(
    "parameters", [None, {}, {"other": "alice"}], ids=["none", "empty", "not-the-one-named"]
)
def test_statement_naming_a_parameter_it_was_not_given_is_refused(server, cites, parameters):
    assert cites.query(EDGES_FROM, parameters) == []
    # Without parameters the statement goes through execute, as any other.
    assert len(server.received_parameters) == (1 if parameters else 0)
    assert released_once(server)


@pytest.mark.parametrize(
    ("value", "received"),
    [
        ("text", Value(sVal=b"text")),
        (7, Value(iVal=7)),
        (-(2**63), Value(iVal=-(2**63))),
        (1.5, Value(fVal=1.5)),
        (True, Value(bVal=True)),
        (None, Value(nVal=NullType.__NULL__)),
        ([1, "a", None], Value(lVal=NList(values=[Value(iVal=1), Value(sVal=b"a"), Value(nVal=NullType.__NULL__)]))),
        ((2.5,), Value(lVal=NList(values=[Value(fVal=2.5)]))),
        ({"k": [True]}, Value(mVal=NMap(kvs={b"k": Value(lVal=NList(values=[Value(bVal=True)]))}))),
        (datetime.date(2024, 2, 29), Value(dVal=Date(year=2024, month=2, day=29))),
        (datetime.time(13, 5, 7, 250), Value(tVal=Time(hour=13, minute=5, sec=7, microsec=250))),
        (datetime.datetime(2024, 2, 29, 13, 5, 7, 250),
         Value(dtVal=DateTime(year=2024, month=2, day=29, hour=13, minute=5, sec=7, microsec=250))),
        # The server keeps dates and times in UTC: zoned ones are sent converted to it.
        (datetime.datetime(2024, 2, 29, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
         Value(dtVal=DateTime(year=2024, month=2, day=29, hour=10, minute=0, sec=0, microsec=0))),
        (datetime.datetime(2024, 3, 1, 1, 30, 0, 5, tzinfo=ZoneInfo("Europe/Berlin")),
         Value(dtVal=DateTime(year=2024, month=3, day=1, hour=0, minute=30, sec=0, microsec=5))),
        (datetime.datetime(2024, 2, 29, 22, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
         Value(dtVal=DateTime(year=2024, month=3, day=1, hour=3, minute=0, sec=0, microsec=0))),
        (datetime.datetime(2024, 2, 29, 13, 5, tzinfo=datetime.timezone.utc),
         Value(dtVal=DateTime(year=2024, month=2, day=29, hour=13, minute=5, sec=0, microsec=0))),
        (datetime.time(12, 0, 1, 7, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
         Value(tVal=Time(hour=10, minute=0, sec=1, microsec=7))),
        (datetime.time(1, 15, tzinfo=datetime.timezone(datetime.timedelta(hours=2, minutes=30))),
         Value(tVal=Time(hour=22, minute=45, sec=0, microsec=0))),
        # A time with a named zone has no offset without a date: it is sent as given.
        (datetime.time(12, 0, tzinfo=ZoneInfo("Europe/Berlin")),
         Value(tVal=Time(hour=12, minute=0, sec=0, microsec=0))),
        ({"at": [datetime.time(0, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))]},
         Value(mVal=NMap(kvs={b"at": Value(lVal=NList(values=[
             Value(tVal=Time(hour=23, minute=30, sec=0, microsec=0))]))}))),
        (Value(iVal=3), Value(iVal=3)),
    ],
    ids=["str", "int", "int-min", "float", "bool", "none", "list", "tuple", "map", "date", "time", "datetime",
         "datetime-offset", "datetime-named-zone", "datetime-next-day", "datetime-utc", "time-offset",
         "time-previous-day", "time-named-zone", "nested-time", "client-value"],
)
def test_parameter_values_reach_the_server_as_the_client_sends_them(server, store, value, received):
    store.query("MATCH (v) RETURN v", {"p": value})
    assert server.received_parameters == [{"p": received}]


@pytest.mark.parametrize(
    ("parameters", "error"),
    [
        ({"p": 2**63}, ValueError),
        ({"p": [1, -(2**63) - 1]}, ValueError),
        ({"p": {1, 2}}, TypeError),
        ({"p": object()}, TypeError),
        ({"p": {1: "a"}}, TypeError),
        ({"p": MappingProxyType({"a": 1})}, TypeError),
        ({1: "a"}, TypeError),
        ({"p": "lone \ud800"}, ValueError),
        ({"p": ["ok", "\udfff"]}, ValueError),
        ({"p": {"\ud800": 1}}, ValueError),
        ({"\ud800": 1}, ValueError),
        ({"p": datetime.datetime(1, 1, 1, 0, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))},
         ValueError),
    ],
    ids=["int-too-big", "int-too-small-in-list", "set", "object", "map-key-not-text", "mapping-not-dict",
         "name-not-text", "lone-surrogate", "lone-surrogate-in-list", "lone-surrogate-map-key", "lone-surrogate-name",
         "datetime-before-year-1-in-utc"],
)
def test_parameters_that_cannot_be_sent_are_refused_before_a_session_is_taken(server, store, parameters, error):
    with pytest.raises(error):
        store.query("MATCH (v) RETURN v", parameters)
    assert server.sessions == [] and server.statements == []


# --- the README example -------------------------------------------------------------------------------------------


def test_readme_example_runs_as_written(monkeypatch):
    server = FakeNebulaServer(spaces=("docs",), users={"root": "nebula"})
    install(monkeypatch, nebula_module, server)
    namespace: dict = {}

    exec(compile(readme_example("NebulaGraphDataStore("), "README.md", "exec"), namespace)

    [row] = namespace["rows"]
    edge = row["e"].as_relationship()
    assert (edge.edge_name(), edge.start_vertex_id().cast(), edge.end_vertex_id().cast()) == ("CITES", "doc-1", "doc-2")
    assert row["v1"].as_node().properties("Doc")["pages"].cast() == 3
    [same] = namespace["same"]
    assert same["v2"].as_node().get_id().cast() == "doc-2"
    assert server.received_parameters == [{"vid": Value(sVal=b"doc-1")}]
    assert server.pools[0].close_count == 1
