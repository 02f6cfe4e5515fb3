"""The examples of the README and of the pages under docs/, each run as a script, as written, in a directory of its
own.

The quick start and the Chroma, SQL, converter and cache examples need no server. The Redis, Neo4j and graph-RAG
examples need the test servers (`python -m tests.support.services --only redis,neo4j -- ...`): they run against
them with the test server's address (and password) put in place of the ones they show.
"""

from __future__ import annotations

import ast
import re
import subprocess
import sys
from pathlib import Path
from urllib.parse import urlparse

import pytest
from neo4j import GraphDatabase

from tests.support.env import required_env
from tests.support.readme import README, code_blocks, doc_pages, fence_languages, readme_example


def run_script(code: str, cwd) -> list:
    result = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_chroma_example(tmp_path):
    first, distance, by_id = run_script(readme_example("ChromaClientType.PERSISTENT"), tmp_path)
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


def test_quick_start_prints_what_the_readme_shows(tmp_path):
    text = README.read_text(encoding="utf-8")
    section = text.split("## Quick start\n", 1)[1].split("\n## ", 1)[0]
    [code] = re.findall(r"^```python\n(.*?)^```", section, re.DOTALL | re.MULTILINE)
    [shown] = re.findall(r"^```text\n(.*?)^```", section, re.DOTALL | re.MULTILINE)
    assert run_script(code, tmp_path) == shown.splitlines()
    assert list(tmp_path.iterdir()) == []  # nothing written where it runs


def test_ttl_example_gives_the_seconds_it_shows(tmp_path):
    code = readme_example("convert_ttl_to_seconds(")
    shown = re.findall(r"^(convert_ttl_to_seconds\(.*\))\s+# (\d+)$", code, re.MULTILINE)
    assert len(shown) == 2
    checks = "".join(f"assert {call} == {seconds}, {call!r}\n" for call, seconds in shown)
    assert run_script(code + checks, tmp_path) == []


def test_converter_example(tmp_path):
    assert run_script(readme_example("to_langchain(Chunk("), tmp_path) == ["a1 Paris", "c-7"]


def test_file_store_example_writes_its_entry_and_removes_other_versions(tmp_path):
    code = readme_example("FileSystemCacheDataStore(")
    assert code.count('"/var/cache/myapp"') == 1
    cache_dir = tmp_path / "myapp"
    (cache_dir / "1").mkdir(parents=True)  # another version's directory, which the construction removes
    assert run_script(code.replace('"/var/cache/myapp"', repr(str(cache_dir))), tmp_path) == []
    assert sorted(path.name for path in cache_dir.iterdir()) == ["2"]
    assert [path.name for path in (cache_dir / "2").iterdir()] == ["answer.json.gz"]


def test_redis_example_against_the_test_server(tmp_path):
    address = urlparse(required_env("TOVU_TEST_REDIS_URL"))
    code = readme_example("RedisCacheDataStore(")
    assert code.count('"127.0.0.1", 6379') == 1
    code = code.replace('"127.0.0.1", 6379', f"{address.hostname!r}, {address.port}")
    assert run_script(code + 'print(redis_cache.retrieve("answer"))\n', tmp_path) == ["Paris"]


# Each Python example of the pages, by a text that only it holds; the last two run in their own test modules
# (tests/graph/test_nebula_graph_store.py and tests/vector/test_elasticsearch_readme_example.py).
EXAMPLES_RUN = [
    "class City(Base):",  # the quick start
    "convert_ttl_to_seconds(",
    "to_langchain(Chunk(",
    "key_func=vector_key",
    "FileSystemCacheDataStore(",
    "RedisCacheDataStore(",
    "ChromaClientType.PERSISTENT",
    "sqlite:///library.db",
    "poolclass=StaticPool",
    "Neo4jGraphDataStore(",
    "LlamaIndexNeo4jGraphRAGDataStore(",
    "NebulaGraphDataStore(",
    "import ElasticsearchVectorDataStore",
]


# The languages the pages' code blocks are fenced as: a Python example fenced otherwise (`py`, or no language)
# would escape the check that a test runs it.
LANGUAGES = {"python", "sh", "text", "cypher"}


def examples_not_run(pages: list[Path]) -> list[str]:
    """Each code block of the pages that no test is known to run: a block of another language than those above, and
    a Python block that holds no marker of EXAMPLES_RUN, or more than one."""
    problems = [
        f"{page.name}: a block fenced as {language!r}"
        for page, language in fence_languages(pages)
        if language not in LANGUAGES
    ]
    for page, block in code_blocks("python", pages):
        holding = [marker for marker in EXAMPLES_RUN if marker in block]
        if len(holding) != 1:
            problems.append(f"{page.name}: a Python block holding {len(holding)} markers, beginning {block[:30]!r}")
    return problems


def test_examples_that_no_test_runs_are_found(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(
        "```python\nprint(convert_ttl_to_seconds(1))\n```\n\n"  # run by a test
        "```py\nprint(1)\n```\n\n"
        "```\nprint(2)\n```\n\n"
        "```python\nprint(3)\n```\n\n"
        "```sh\nmake test\n```\n",
        encoding="utf-8",
    )
    assert examples_not_run([page]) == [
        "page.md: a block fenced as 'py'",
        "page.md: a block fenced as ''",
        "page.md: a Python block holding 0 markers, beginning 'print(3)\\n'",
    ]


def test_every_python_example_is_run_by_a_test():
    assert examples_not_run(doc_pages()) == []
