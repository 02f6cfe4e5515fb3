"""README examples, each run as a script, as written, in a directory of its own.

The Chroma and SQL examples need no server. The Neo4j and graph-RAG examples need the test Neo4j server
(`python -m tests.support.services --only neo4j -- ...`): they run against it with its address and password put
in place of the ones they show.
"""

from __future__ import annotations

import ast
import subprocess
import sys

import pytest
from neo4j import GraphDatabase

from tests.support.env import required_env
from tests.support.readme import readme_example


def run_script(code: str, cwd) -> list:
    result = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_chroma_example(tmp_path):
    first, distance, by_id = run_script(readme_example("ChromaVectorDataStore("), tmp_path)
    assert ast.literal_eval(first) == ["a1"]
    assert float(distance) >= 0
    assert ast.literal_eval(by_id) == ["a1"]
    assert (tmp_path / "chroma-data").is_dir()


def test_sql_example_runs_again_on_its_own_database(tmp_path):
    for _ in range(2):  # the example removes the row it adds
        frame, rows = run_script(readme_example("sqlite:///library.db"), tmp_path)
        assert ast.literal_eval(frame) == [{"title": "Dune", "year": 1965}]
        assert ast.literal_eval(rows) == [{"shelf": "C", "n": 1}]
    assert (tmp_path / "library.db").is_file()


SHARED_MEMORY_ENGINE = """sqlalchemy.create_engine(  # one in-memory database, one connection for every thread
    "sqlite://", poolclass=StaticPool, connect_args={"check_same_thread": False}
)"""


def test_sql_in_memory_example_serves_other_threads(tmp_path):
    code = readme_example("poolclass=StaticPool")
    assert run_script(code, tmp_path) == ["[{'body': 'hello'}]"]
    # Why the README advises it: the plain in-memory engine gives the worker thread a database of its own.
    assert code.count(SHARED_MEMORY_ENGINE) == 1
    plain = code.replace(SHARED_MEMORY_ENGINE, 'sqlalchemy.create_engine("sqlite://")')
    result = subprocess.run([sys.executable, "-c", plain], cwd=tmp_path, capture_output=True, text=True, timeout=180)
    assert result.returncode != 0 and "no such table: notes" in result.stderr


def run_against_test_neo4j(code: str, tmp_path) -> list:
    """Run an example with the test server's address and password in place of the ones it shows."""
    uri, user, password = (
        required_env(f"TOVU_TEST_NEO4J_{name}") for name in ("URI", "USER", "PASSWORD")
    )
    assert code.count('"bolt://127.0.0.1:7687"') == 1 and code.count('"password"') == 1 and user == "neo4j"
    code = code.replace('"bolt://127.0.0.1:7687"', repr(uri)).replace('"password"', repr(password))
    with GraphDatabase.driver(uri, auth=(user, password)) as driver:
        driver.execute_query("MATCH (n) DETACH DELETE n")
        printed = run_script(code, tmp_path)
        driver.execute_query("MATCH (n) DETACH DELETE n")
    return [ast.literal_eval(line) for line in printed]


@pytest.mark.parametrize(
    "containing, printed",
    [
        ("Neo4jGraphDataStore(", [[{"a": "Ada", "b": "Charles"}]]),
        ("LlamaIndexNeo4jGraphRAGDataStore(", [[{"chunks": 0}]]),
    ],
    ids=["neo4j", "graph-rag"],
)
def test_neo4j_examples(tmp_path, containing, printed):
    assert run_against_test_neo4j(readme_example(containing), tmp_path) == printed


def test_in_memory_cache_example_keys_arrays_by_their_whole_content(tmp_path):
    code = readme_example("key_func=vector_key")
    assert run_script(code, tmp_path) == []
    # The example's key function tells apart two arrays that the default key, built from their abbreviated
    # text forms, takes for one.
    probe = code + (
        "\nimport numpy as np\n"
        "from tovu_datastore.cache_data_store.utils import generate_key_from_func\n"
        "a = np.zeros(2000)\nb = a.copy()\nb[1000] = 1.0\n"
        "print(generate_key_from_func('mean', a) == generate_key_from_func('mean', b))\n"
        "print(mean(a), mean(b), mean(b))\n"
    )
    assert run_script(probe, tmp_path) == ["True", "0.0 0.0005 0.0005"]
