"""Reading the addresses of the test servers that tests/support/services.py started."""

from __future__ import annotations

import os

import pytest


def required_env(name: str) -> str:
    """Return the environment variable `name`, or fail the test loudly when the server is not up.

    The suite runs under ``make test``, which starts every server; a test that finds no address fails rather
    than skipping, so a missing server can never pass unnoticed. The message says both ways of starting it.
    """
    value = os.environ.get(name)
    if not value:
        service = name.split("_")[2].lower()  # TOVU_TEST_<SERVICE>_...
        test_file = os.environ.get("PYTEST_CURRENT_TEST", "").split("::")[0] or "tests"
        pytest.fail(
            f"{name} is not set: the {service} test server is not up. Run the suite with `make test`, which starts"
            f" every server (a part of it: `make test PYTEST_ARGS={test_file}`), or start just this server for a"
            f" run of your own: `.venv/bin/python -m tests.support.services --only {service} --"
            f" .venv/bin/python -m pytest {test_file}`"
        )
    return value
