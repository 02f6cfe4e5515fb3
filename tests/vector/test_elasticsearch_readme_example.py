"""The README's Elasticsearch example, run as written against the double, with only the server address changed."""

from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path

from tests.support.readme import readme_example

ROOT = Path(__file__).resolve().parents[2]
README_URL = '"http://127.0.0.1:9200"'


def test_the_readme_example_finds_suggestions(fake_es):
    code = readme_example("import ElasticsearchVectorDataStore")
    assert code.count(README_URL) == 1
    code = code.replace(README_URL, repr(fake_es.url))

    result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=120)

    assert result.returncode == 0, result.stderr
    printed = [ast.literal_eval(line) for line in result.stdout.splitlines()]
    assert printed == [["a1"], ["The capital of France"], ["geography"], ["The capital of France"]]
    # the example's own deletion leaves nothing of what it wrote
    assert fake_es.indices["articles"].docs == {}
