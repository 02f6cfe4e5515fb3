"""Reading the addresses of the test servers that tests/support/services.py started."""

from __future__ import annotations

import os

import pytest


def required_env(name: str) -> str:
    """Return the environment variable `name`, or fail the test loudly when the server is not up.

    The suite runs under ``make test``, which starts every server; a test that finds no address fails rather
    than skipping, so a missing server can never pass unnoticed.
    """
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the suite with `make test` so that its servers are started")
    return value
