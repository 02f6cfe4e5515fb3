"""Neo4jGraphDataStore against a real Neo4j server."""

import neo4j.exceptions
import pytest

from tests.support.env import required_env
from tovu_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore


class _RecordingSession:
    """Passes every call to the real session and notes the statements and whether the session was left."""

    def __init__(self, session, log):
        self._session = session
        self._log = log

    def __enter__(self):
        self._session.__enter__()
        return self

    def __exit__(self, *exc):
        self._log.append(("exit",))
        return self._session.__exit__(*exc)

    def run(self, query, parameters):
        self._log.append(("run", query, parameters))
        return self._session.run(query, parameters)


class _RecordingDriver:
    def __init__(self, driver):
        self._driver = driver
        self.log = []

    def session(self):
        return _RecordingSession(self._driver.session(), self.log)

    def close(self):
        self._driver.close()

    def statements(self):
        return [(entry[1], entry[2]) for entry in self.log if entry[0] == "run"]


@pytest.fixture
def store():
    store = Neo4jGraphDataStore(
        required_env("TOVU_TEST_NEO4J_URI"),
        required_env("TOVU_TEST_NEO4J_USER"),
        required_env("TOVU_TEST_NEO4J_PASSWORD"),
    )
    store.query("MATCH (n) DETACH DELETE n")
    store.driver = _RecordingDriver(store.driver)
    yield store
    store.close()


PROPS = {"age": 42, "tags": ["a", "b"]}


@pytest.mark.parametrize(
    ("operation", "args", "statement", "parameters"),
    [
        (
            "upsert_node",
            ("Person", "name", "Ada", None),
            "MERGE (n:Person {name: $identifier_value}) RETURN n",
            {"identifier_value": "Ada"},
        ),
        (
            "upsert_node",
            ("Person", "name", "Ada", {}),
            "MERGE (n:Person {name: $identifier_value}) RETURN n",
            {"identifier_value": "Ada"},
        ),
        (
            "upsert_node",
            ("Person", "name", "Ada", PROPS),
            "MERGE (n:Person {name: $identifier_value}) SET n += $properties RETURN n",
            {"identifier_value": "Ada", "properties": PROPS},
        ),
        (
            "upsert_relationship",
            ("name", "Ada", "KNOWS", "uid", 7, None),
            "MATCH (a {name: $node_source_value}), (b {uid: $node_target_value}) MERGE (a)-[r:KNOWS]->(b) RETURN r",
            {"node_source_value": "Ada", "node_target_value": 7},
        ),
        (
            "upsert_relationship",
            ("name", "Ada", "KNOWS", "name", "Bob", PROPS),
            "MATCH (a {name: $node_source_value}), (b {name: $node_target_value}) "
            "MERGE (a)-[r:KNOWS]->(b) SET r += $properties RETURN r",
            {"node_source_value": "Ada", "node_target_value": "Bob", "properties": PROPS},
        ),
        (
            "delete_node",
            ("Person", "name", "Ada"),
            "MATCH (n:Person {name: $identifier_value}) DETACH DELETE n",
            {"identifier_value": "Ada"},
        ),
        (
            "delete_relationship",
            ("", "Ada", "KNOWS", "uid", 7),
            "MATCH (a {name: $node_source_value})-[r:KNOWS]->(b {uid: $node_target_value}) DELETE r",
            {"node_source_value": "Ada", "node_target_value": 7},
        ),
        (
            "delete_relationship",
            ("uid", 1, "KNOWS", None, "Bob"),
            "MATCH (a {uid: $node_source_value})-[r:KNOWS]->(b {name: $node_target_value}) DELETE r",
            {"node_source_value": 1, "node_target_value": "Bob"},
        ),
    ],
)
def test_statements_and_parameters(store, operation, args, statement, parameters):
    getattr(store, operation)(*args)
    assert store.driver.statements() == [(statement, parameters)]


def test_upsert_merges_into_the_same_node(store):
    first = store.upsert_node("Person", "name", "Ada", {"age": 36, "city": "London"})
    second = store.upsert_node("Person", "name", "Ada", {"age": 37})
    assert first == [{"n": {"name": "Ada", "age": 36, "city": "London"}}]
    assert second == [{"n": {"name": "Ada", "age": 37, "city": "London"}}]
    assert store.query("MATCH (n:Person) RETURN count(n) AS c") == [{"c": 1}]


def test_relationship_lifecycle(store):
    store.upsert_node("Person", "name", "Ada")
    store.upsert_node("Person", "name", "Bob")
    assert store.upsert_relationship("name", "Ada", "KNOWS", "name", "Nobody", {"since": 1}) == []
    assert store.upsert_relationship("name", "Ada", "KNOWS", "name", "Bob", {"since": 1}) == [{"r": ({}, "KNOWS", {})}]
    store.upsert_relationship("name", "Ada", "KNOWS", "name", "Bob", {"weight": 2})
    assert store.query("MATCH ()-[r:KNOWS]->() RETURN properties(r) AS p") == [{"p": {"since": 1, "weight": 2}}]

    assert store.delete_relationship(None, "Ada", "KNOWS", "", "Bob") == []
    assert store.query("MATCH ()-[r]->() RETURN count(r) AS c") == [{"c": 0}]
    assert store.query("MATCH (n) RETURN n.name AS name ORDER BY name") == [{"name": "Ada"}, {"name": "Bob"}]


def test_delete_node_removes_its_relationships(store):
    store.query("CREATE (:Person {name: 'Ada'})-[:KNOWS]->(:Person {name: 'Bob'})")
    assert store.delete_node("Person", "name", "Ada") == []
    assert store.query("MATCH (n) OPTIONAL MATCH (n)-[r]-() RETURN n.name AS name, count(r) AS rels") == [
        {"name": "Bob", "rels": 0}
    ]


@pytest.mark.parametrize("parameters", [None, {}])
def test_query_rows_in_server_order(store, parameters):
    rows = store.query("UNWIND [3, 1, 2] AS x RETURN x, x * 10 AS y", parameters)
    assert rows == [{"x": 3, "y": 30}, {"x": 1, "y": 10}, {"x": 2, "y": 20}]
    assert store.driver.statements()[-1][1] == {}
    assert store.query("MATCH (n:Nothing) RETURN n") == []


def test_names_go_into_the_text_verbatim(store):
    with pytest.raises(neo4j.exceptions.CypherSyntaxError):
        store.upsert_node("Two Words", "name", "x")
    assert store.driver.statements()[-1][0] == "MERGE (n:Two Words {name: $identifier_value}) RETURN n"
    # Values travel as parameters, so quotes in them are harmless.
    store.upsert_node("Person", "name", "x'}) DETACH DELETE n //")
    assert store.query("MATCH (n:Person) RETURN n.name AS name") == [{"name": "x'}) DETACH DELETE n //"}]


def test_failure_while_reading_rows_leaves_the_session(store):
    with pytest.raises(neo4j.exceptions.ClientError):
        store.query("UNWIND [1, 0] AS x RETURN 10 / x AS y")
    assert store.driver.log[-1] == ("exit",)


def test_close_releases_the_driver(store):
    driver = store.driver
    store.close()
    assert store.driver is driver
    # The driver in use warns about (and later releases will refuse) any use after close.
    with pytest.warns(DeprecationWarning, match="after it has been closed"):
        store.query("RETURN 1")
