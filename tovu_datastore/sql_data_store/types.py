"""Type definitions for SQL data store."""

from typing import Any, Sequence

from pydantic import BaseModel


class QueryFilter(BaseModel):
    """Model for query filters.

    Attributes:
        conditions (dict[str, Any]): The conditions for filtering the query. Each key names a column (by its
            attribute name on the mapped class) and each value is the value that the selected rows must hold.
            A row matches only when every condition holds.
    """

    conditions: dict[str, Any]


class QueryOptions(BaseModel):
    """Model for query options.

    Attributes:
        columns (Sequence[str] | None): The columns to include in the result. Defaults to None (all columns).
        order_by (str | None): The column by which to order the result. Defaults to None (no ordering).
        order_desc (bool): Whether to order in descending order. Defaults to False.
        limit (int | None): The largest number of rows to return. Defaults to None (no limit).
    """

    columns: Sequence[str] | None = None
    order_by: str | None = None
    order_desc: bool = False
    limit: int | None = None
