"""How the SQL store sends the values it is handed.

NumPy numbers and booleans (such as those of the frames the store returns) are sent as the Python numbers and
booleans they hold, and a missing datetime (`pd.NaT`, a NumPy `datetime64` NaT) as NULL: in conditions, in
update values (also inside an expression), in the column values of created instances and in query parameters. A
NaN for a column of text or of whole numbers (a missing value of a frame) is sent as NULL in conditions, update
values and created instances' column values.
"""

import math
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


# Column types whose values have no NaN: a NaN handed for such a column is a missing value read back from a frame.
_TYPES_WITHOUT_NAN = (sqlalchemy.String, sqlalchemy.Integer)


def _plain_for(value: Any, column_type: Any) -> Any:
    """`value` made plain by `_plain` for a column of `column_type`; a float NaN for a column of text or of whole
    numbers, which hold no NaN, as None.

    A frame holds a missing text or whole number as NaN (a column of whole numbers with a missing value becomes a
    float column): handed back, PostgreSQL would store the text "NaN" or refuse the number, SQLite would store NULL.
    It is sent as NULL, which it stands for, and which a condition compares with IS NULL. A column of another type
    (a float column, a type of the host's own) is sent the NaN as it is.
    """
    plain = _plain(value)
    if isinstance(plain, float) and math.isnan(plain) and isinstance(column_type, _TYPES_WITHOUT_NAN):
        return None
    return plain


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


def _plain_update_values(model_class: Any, values: Any) -> Any:
    """An update's values (a mapping, or a list of pairs) made plain by `_plain_values`, with a NaN for a column of
    text or of whole numbers that a key names (by attribute name or as the attribute) as None (`_plain_for`)."""
    values = _plain_values(values)
    mapper = getattr(sqlalchemy.inspect(model_class, raiseerr=False), "mapper", None)  # an aliased class's too
    attributes = getattr(mapper, "attrs", None)
    if isinstance(values, Mapping):
        pairs = list(values.items())
    elif isinstance(values, (list, tuple)) and all(isinstance(pair, tuple) and len(pair) == 2 for pair in values):
        pairs = list(values)
    else:
        return values
    if attributes is None:
        return values
    plain_pairs = []
    for key, value in pairs:
        prop = attributes.get(key) if isinstance(key, str) else getattr(key, "property", None)
        columns = getattr(prop, "columns", None)
        plain_pairs.append((key, _plain_for(value, getattr(columns[0], "type", None)) if columns else value))
    if all(new is old for (_, new), (_, old) in zip(plain_pairs, pairs)):
        return values
    return dict(plain_pairs) if isinstance(values, Mapping) else plain_pairs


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
            plain = _plain_for(value, getattr(attribute.columns[0], "type", None))
            if plain is not value:
                state.dict[attribute.key] = plain
                replaced.append((state, attribute.key, value, plain))
    try:
        yield
    finally:
        for state, key, value, plain in replaced:
            if key in state.dict and state.dict[key] is plain:
                state.dict[key] = value
