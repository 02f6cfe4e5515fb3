"""How the SQL store sends the values it is handed.

NumPy numbers and booleans (such as those of the frames the store returns) are sent as the Python numbers and
booleans they hold, and a missing datetime (`pd.NaT`, a NumPy `datetime64` NaT) as NULL: in conditions, in
update values (also inside an expression), in the column values of created instances and in query parameters.
"""

from contextlib import contextmanager
from typing import Any, Iterator, Mapping

import numpy as np
import pandas as pd
import sqlalchemy
from sqlalchemy.orm import Session
from sqlalchemy.sql.expression import BindParameter, ClauseElement
from sqlalchemy.sql.visitors import cloned_traverse, iterate


def _plain(value: Any) -> Any:
    """A NumPy number or boolean as the Python number or bool it holds, a missing datetime (`pd.NaT`, a NumPy
    `datetime64` NaT) as None, a SQL expression with such values that it binds made so; any other value as it is.

    The numbers of a frame that `read` or `query` returns are NumPy scalars. SQLite's driver binds a NumPy
    integer or boolean (and a NumPy array of no dimensions) as the bytes of its buffer, a BLOB that equals no
    number: such a value handed back in a condition would match nothing, and be stored as bytes. The value
    held is sent instead, as PostgreSQL's driver does for these values already. NaN stays NaN.

    A missing datetime of a frame is `pd.NaT`, which passes for a datetime: PostgreSQL's driver writes it as a
    time past the year 10,000 (which no read of the table can then load), SQLite's fails on it. It is sent as
    NULL, which it stands for, and which a condition compares with IS NULL.
    """
    if _is_missing_datetime(value):
        return None
    if _is_numpy_number(value):
        return value.item()
    if isinstance(value, ClauseElement):
        return _plain_expression(value)
    return value


def _is_numpy_number(value: Any) -> bool:
    """Whether the value is a NumPy number or boolean (or a NumPy array of no dimensions that holds one)."""
    if isinstance(value, (np.number, np.bool_)):
        return True
    return isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biufc"


def _is_missing_datetime(value: Any) -> bool:
    """Whether the value is `pd.NaT` or a NumPy `datetime64` NaT (or a NumPy array of no dimensions that holds
    one)."""
    if value is pd.NaT:
        return True
    if isinstance(value, np.datetime64) or (isinstance(value, np.ndarray) and value.ndim == 0):
        return value.dtype.kind == "M" and bool(np.isnat(value))
    return False


def _needs_plain(value: Any) -> bool:
    """Whether `_plain` sends the value as another: a NumPy number or a missing datetime."""
    return _is_numpy_number(value) or _is_missing_datetime(value)


def _plain_expression(expression: ClauseElement) -> ClauseElement:
    """A SQL expression (an update value such as `Item.qty + step`) with each NumPy number or missing datetime
    that it binds made plain, in a copy; the very expression given when it binds none."""
    binds = (element for element in iterate(expression) if isinstance(element, BindParameter))
    if not any(_needs_plain(bind.value) for bind in binds):
        return expression

    def make_plain(bind: BindParameter) -> None:
        if _needs_plain(bind.value):
            bind.value = _plain(bind.value)

    return cloned_traverse(expression, {}, {"bindparam": make_plain})


def _plain_values(values: Any) -> Any:
    """`values` (a mapping, or a list of pairs, of values by name) with every value made plain by `_plain`; the
    very object given when nothing needs it, or when it is neither."""
    if isinstance(values, Mapping):
        plain = {key: _plain(value) for key, value in values.items()}
        changed = any(plain[key] is not value for key, value in values.items())
    elif isinstance(values, (list, tuple)) and all(isinstance(pair, tuple) and len(pair) == 2 for pair in values):
        plain = [(key, _plain(value)) for key, value in values]
        changed = any(new is not old for (_, new), (_, old) in zip(plain, values))
    else:
        return values
    return plain if changed else values


@contextmanager
def _plain_attribute_values(session: Session) -> Iterator[None]:
    """Have the session's instances send the values of their mapped columns through `_plain` in the block.

    Each such value is replaced in the instance's own state, where the ORM reads what it writes, without
    attribute events (no validator or listener of the host's runs). When the block is left, each value is put
    back where the instance still holds the replacement: a committed instance's attributes are expired by
    then, and a failed one keeps what it was given.
    """
    replaced = []
    for instance in session:  # the instances added, and those that their relationships cascade to
        state = sqlalchemy.inspect(instance)
        for attribute in state.mapper.column_attrs:
            value = state.dict.get(attribute.key)
            plain = _plain(value)
            if plain is not value:
                state.dict[attribute.key] = plain
                replaced.append((state, attribute.key, value, plain))
    try:
        yield
    finally:
        for state, key, value, plain in replaced:
            if key in state.dict and state.dict[key] is plain:
                state.dict[key] = value
