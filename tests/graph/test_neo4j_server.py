"""The graph database server the suite starts: version, authentication, APOC core and both subquery forms."""

from __future__ import annotations

import uuid

import neo4j
import pytest

from tests.support.env import required_env


@pytest.fixture(scope="module")
def server():
    return (
        required_env("TOVU_TEST_NEO4J_URI"),
        required_env("TOVU_TEST_NEO4J_USER"),
        required_env("TOVU_TEST_NEO4J_PASSWORD"),
    )


@pytest.fixture(scope="module")
def driver(server):
    uri, user, password = server
    with neo4j.GraphDatabase.driver(uri, auth=(user, password)) as driver:
        yield driver


@pytest.fixture
def label(driver):
    """A label no other test uses; its nodes are removed afterwards."""
    name = f"ServerCheck_{uuid.uuid4().hex}"
    yield name
    driver.execute_query(f"MATCH (n:`{name}`) DETACH DELETE n")


def rows(driver, statement, **parameters):
    return [record.data() for record in driver.execute_query(statement, parameters).records]


def test_the_server_reports_a_5x_kernel_with_the_matching_apoc(driver):
    components = rows(driver, "CALL dbms.components() YIELD name, versions, edition RETURN name, versions, edition")
    kernel = next(row for row in components if row["name"] == "Neo4j Kernel")
    version = kernel["versions"][0]
    assert version.startswith("5.")
    assert rows(driver, "RETURN apoc.version() AS version") == [{"version": version}]


@pytest.mark.parametrize(
    "kind, name",
    [
        ("PROCEDURES", "apoc.create.addLabels"),
        ("PROCEDURES", "apoc.merge.node"),
        ("PROCEDURES", "apoc.merge.relationship"),
        ("PROCEDURES", "apoc.meta.data"),
        ("PROCEDURES", "apoc.meta.subGraph"),
        ("PROCEDURES", "apoc.schema.nodes"),
        ("PROCEDURES", "apoc.schema.properties.distinct"),
        ("FUNCTIONS", "apoc.map.clean"),
        ("FUNCTIONS", "apoc.any.property"),
    ],
)
def test_apoc_core_provides_what_the_graph_stores_call(driver, kind, name):
    found = rows(driver, f"SHOW {kind} YIELD name WHERE name = $name RETURN name", name=name)
    assert found == [{"name": name}]


def test_apoc_procedures_run_and_write(driver, label):
    rows(driver, f"CREATE (n:`{label}` {{id: 'a'}}) WITH n CALL apoc.create.addLabels(n, ['Extra']) YIELD node RETURN node")
    rows(driver, "CALL apoc.merge.node([$label], {id: 'b'}, {name: 'B'}, {}) YIELD node RETURN node", label=label)
    rows(
        driver,
        f"MATCH (a:`{label}` {{id: 'a'}}), (b:`{label}` {{id: 'b'}}) "
        "CALL apoc.merge.relationship(a, 'LINKS', {}, {weight: 1}, b) YIELD rel RETURN rel",
    )

    found = rows(
        driver,
        f"MATCH (a:`{label}`)-[r:LINKS]->(b:`{label}`) RETURN labels(a) AS labels, r.weight AS weight, b.name AS name",
    )
    assert len(found) == 1
    assert sorted(found[0]["labels"]) == sorted([label, "Extra"])
    assert (found[0]["weight"], found[0]["name"]) == (1, "B")


@pytest.mark.parametrize(
    "subquery",
    [
        "CALL (x) { RETURN x * 2 AS y }",
        "CALL { WITH x RETURN x * 2 AS y }",
    ],
    ids=["variable scope", "importing with"],
)
def test_both_subquery_forms_are_accepted(driver, subquery):
    assert rows(driver, f"UNWIND [1, 2] AS x {subquery} RETURN x, y ORDER BY x") == [
        {"x": 1, "y": 2},
        {"x": 2, "y": 4},
    ]


def test_a_wrong_password_is_rejected_and_does_not_lock_the_user_out(server):
    uri, user, password = server
    for _ in range(4):
        with neo4j.GraphDatabase.driver(uri, auth=(user, password + "-wrong")) as wrong:
            with pytest.raises(neo4j.exceptions.AuthError):
                wrong.verify_connectivity()
    with neo4j.GraphDatabase.driver(uri, auth=(user, password)) as right:
        right.verify_connectivity()
