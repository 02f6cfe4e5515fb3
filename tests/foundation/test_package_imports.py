"""What importing the package root and the utils front loads, checked in fresh interpreters."""

import json
import subprocess
import sys
import textwrap

import pytest


def run_fresh(code: str) -> dict:
    """Run `code` in a new interpreter; it prints one JSON value as its last line."""
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])


def test_root_loads_nothing_else_and_has_only_its_docstring():
    result = run_fresh(
        """
        import json, sys
        import tovu_datastore
        names = sorted(n for n in vars(tovu_datastore) if not n.startswith("__"))
        print(json.dumps({
            "loaded": sorted(m for m in sys.modules if m.startswith(("tovu_datastore", "tovu_core", "langchain"))),
            "names": names,
            "doc": tovu_datastore.__doc__,
            "has_all": hasattr(tovu_datastore, "__all__"),
            "has_version": hasattr(tovu_datastore, "__version__"),
        }))
        """
    )
    assert result == {
        "loaded": ["tovu_datastore"],
        "names": [],
        "doc": "Manages the data store of relevant information.",
        "has_all": False,
        "has_version": False,
    }


@pytest.mark.parametrize("attribute", ["utils", "constants", "vector_data_store", "cache_data_store"])
def test_subpackage_attributes_appear_only_once_imported(attribute):
    result = run_fresh(
        f"""
        import importlib, json
        import tovu_datastore
        try:
            getattr(tovu_datastore, {attribute!r})
            before = "present"
        except AttributeError:
            before = "AttributeError"
        importlib.import_module("tovu_datastore.{attribute}")
        print(json.dumps({{"before": before, "after": hasattr(tovu_datastore, {attribute!r})}}))
        """
    )
    assert result == {"before": "AttributeError", "after": True}


def test_importing_ttl_runs_the_utils_front_first():
    result = run_fresh(
        """
        import json, sys
        import tovu_datastore.utils.ttl
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("tovu_datastore"))))
        """
    )
    assert result == ["tovu_datastore", "tovu_datastore.utils", "tovu_datastore.utils.converter", "tovu_datastore.utils.ttl"]


def test_utils_front_exports():
    result = run_fresh(
        """
        import json
        namespace = {}
        exec("from tovu_datastore.utils import *", namespace)
        import tovu_datastore.utils as front
        try:
            exec("from tovu_datastore.utils import to_langchain", {})
            to_langchain = "imported"
        except ImportError:
            to_langchain = "ImportError"
        print(json.dumps({
            "star": sorted(n for n in namespace if n != "__builtins__"),
            "all": front.__all__,
            "doc": front.__doc__,
            "to_langchain": to_langchain,
        }))
        """
    )
    assert result == {
        "star": ["convert_ttl_to_seconds", "from_langchain"],
        "all": ["from_langchain", "convert_ttl_to_seconds"],
        "doc": "Utility modules for tovu-datastore.",
        "to_langchain": "ImportError",
    }


def test_constants():
    from tovu_datastore import constants

    assert constants.__doc__ == "Contains constants used throughout the tovu_datastore package."
    assert type(constants.DEFAULT_TOP_K) is int and constants.DEFAULT_TOP_K == 10
    assert type(constants.DEFAULT_REQUEST_TIMEOUT) is int and constants.DEFAULT_REQUEST_TIMEOUT == 60


def test_package_imports_are_absolute():
    from pathlib import Path

    import tovu_datastore

    root = Path(tovu_datastore.__file__).parent
    relative = [
        f"{path.relative_to(root)}:{number}"
        for path in root.rglob("*.py")
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if line.lstrip().startswith("from .")
    ]
    assert relative == []
