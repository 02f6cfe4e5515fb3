"""Checks shared by the SQL store tests."""

from __future__ import annotations

import logging

import pytest


def assert_reported(failure: pytest.ExceptionInfo, caplog, message: str, cause: type, logger="SQLAlchemySQLDataStore"):
    """The operation raised RuntimeError(`message`: cause text) from a `cause` error and logged it once."""
    error = failure.value
    assert type(error) is RuntimeError
    assert isinstance(error.__cause__, cause)
    assert str(error) == f"{message}: {error.__cause__}"
    logged = [record for record in caplog.records if record.name == logger]
    assert [(record.levelno, record.getMessage()) for record in logged] == [(logging.ERROR, str(error))]
