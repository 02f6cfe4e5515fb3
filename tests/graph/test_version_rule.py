"""Server version parsing and the choice of subquery form, checked without a server.

The LlamaIndex Neo4j store is given a stand-in driver that answers "CALL dbms.components()" with a chosen
version text, so construction runs the store's real code path end to end.
"""

import neo4j
import pytest

from tovu_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import LlamaIndexNeo4jGraphRAGDataStore


class _Record:
    def __init__(self, data):
        self._data = data

    def data(self):
        return dict(self._data)


class _ComponentsDriver:
    """The part of the driver surface that the LlamaIndex store uses when built without schema or indexes."""

    def __init__(self, rows):
        self.rows = rows
        self.statements = []

    def execute_query(self, query, database_=None, parameters_=None):
        self.statements.append(query.text)
        if query.text == "CALL dbms.components()":
            return [_Record(row) for row in self.rows], None, []
        return [], None, []

    def close(self):
        pass


@pytest.fixture
def build(monkeypatch):
    """Build a store whose server reports the given components rows; return the store and its driver."""

    def _build(rows):
        driver = _ComponentsDriver(rows)
        monkeypatch.setattr(neo4j.GraphDatabase, "driver", lambda *args, **kwargs: driver)
        monkeypatch.setattr(neo4j.AsyncGraphDatabase, "driver", lambda *args, **kwargs: _ComponentsDriver([]))
        store = LlamaIndexNeo4jGraphRAGDataStore(
            username="neo4j", password="secret", url="bolt://127.0.0.1:1", refresh_schema=False, create_indexes=False
        )
        return store, driver

    return _build


def _components(version, *more):
    return [{"name": "Neo4j Kernel", "versions": [version, *more], "edition": "community"}]


@pytest.mark.parametrize(
    ("version", "expected", "variable_scope"),
    [
        ("5.23.0", (5, 23, 0), True),
        ("5.26.8", (5, 26, 8), True),
        ("5.22.3", (5, 22, 3), False),
        ("5.22.9", (5, 22, 9), False),
        ("5.23", (5, 23), False),
        ("4.4.12", (4, 4, 12), False),
        ("6", (6,), True),
        ("2025.01.0", (2025, 1, 0), True),
        ("5.23-aura", (5, 23, 0), True),
        ("5.27-aura", (5, 27, 0), True),
        ("4.4-aura", (4, 4, 0), False),
        ("5.23.0-aura", (5, 23, 0, 0), True),
        ("5.22-aura", (5, 22, 0), False),
    ],
)
def test_version_text_and_form(build, version, expected, variable_scope):
    store, driver = build(_components(version, "9.9.9") + _components("1.0.0"))
    assert store.neo4j_version_tuple == expected
    assert store._should_use_variable_scope_clause() is variable_scope
    statement = store._generate_query("n", "(n)", "")
    assert ("CALL (n) {" in statement) is variable_scope
    assert ("WITH n" in statement) is not variable_scope
    # The LlamaIndex store reads the version for itself too; this store reads it exactly once more.
    before = len(driver.statements)
    store._generate_query("r", "()-[r]-()", "")
    assert len(driver.statements) == before


@pytest.mark.parametrize(
    ("rows", "error"),
    [
        (_components("5.26.0-dev"), ValueError),
        ([], IndexError),
        ([{"name": "Neo4j Kernel"}], KeyError),
        (_components("5.x.1"), ValueError),
    ],
)
def test_unreadable_version_fails_construction(build, rows, error):
    with pytest.raises(error):
        build(rows)


# Reassignment statements as (indent, text) lines; a line with empty text holds only its indent of blanks.
_SUBQUERY_TEXT = [
    "WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id",
    "RETURN m.triplet_source_id AS new_id",
    "ORDER BY m.triplet_source_id",
    "LIMIT 1",
]
_FIRST_SUBQUERY_LINE = {"n": "MATCH (n)-[*1..2]-(m)", "r": "MATCH ()-[r]-(m)"}


def _render(lines):
    return "\n".join(" " * indent + text for indent, text in lines)


def _subquery(entity):
    return _render([(0, "")] + [(8, text) for text in [_FIRST_SUBQUERY_LINE[entity], *_SUBQUERY_TEXT]] + [(8, "")])


def _expected(entity, match, variable_scope):
    subquery = [(8, text) for text in [_FIRST_SUBQUERY_LINE[entity], *_SUBQUERY_TEXT]] + [(8, "")]
    if variable_scope:
        lines = [
            (0, ""),
            (12, f"MATCH {match}"),
            (12, f"WHERE {entity}.triplet_source_id = $chunk_id"),
            (12, f"CALL ({entity}) {{"),
            (14, ""),
            *subquery,
            (12, "}"),
            (12, f"SET {entity}.triplet_source_id = new_id"),
            (12, ""),
        ]
    else:
        lines = [
            (0, ""),
            (8, f"MATCH {match}"),
            (8, f"WHERE {entity}.triplet_source_id = $chunk_id"),
            (8, "CALL {"),
            (12, f"WITH {entity}"),
            (12, ""),
            *subquery,
            (8, "}"),
            (8, f"SET {entity}.triplet_source_id = new_id"),
            (8, ""),
        ]
    return _render(lines)


@pytest.mark.parametrize(
    ("entity", "match", "variable_scope", "length"),
    [
        ("n", "(n)", True, 402),
        ("r", "()-[r]-()", True, 403),
        ("n", "(n)", False, 391),
        ("r", "()-[r]-()", False, 392),
    ],
)
def test_reassignment_statement_text(entity, match, variable_scope, length):
    store = LlamaIndexNeo4jGraphRAGDataStore.__new__(LlamaIndexNeo4jGraphRAGDataStore)
    store.neo4j_version_tuple = (5, 23, 0) if variable_scope else (5, 22, 3)
    statement = store._generate_query(entity, match, _subquery(entity))
    assert statement == _expected(entity, match, variable_scope)
    assert len(statement) == length
