"""Implementation of BaseGraphDataStore for Nebula.

Every operation becomes one nGQL statement sent on a session taken from the store's connection pool. Tag and
edge type names, property names and the space name are written so that the server reads exactly them: a name
of ASCII letters, digits and underscores that begins with a letter is written bare unless it is a keyword of the
server (which would be refused, or read as its lowercase text), and then in backquotes; a name beyond ASCII that
is an identifier (letters, digits and underscores of any script, not beginning with a digit or an underscore)
is written in backquotes; a name given in backquotes is written as given. Any other name is refused before a
statement is sent, and the text written is exactly the text checked.
Vertex identifiers and text values are written between double quotes, with backslashes, double quotes and
line feeds escaped, so any text is stored as given; numbers the server cannot store (integers beyond 64 bits,
NaN, the infinities) are refused. The parameters of `query` travel beside the statement as the client's
values, never inside its text; zoned dates and times are sent in UTC, as the server keeps them.
"""

import datetime
import math
import re
import time
from typing import Any, Literal

from nebula3.common.ttypes import Date, DateTime, NList, NMap, NullType, Time, Value
from nebula3.Config import Config
from nebula3.gclient.net import ConnectionPool, Session

from tovu_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

# The keywords of the NebulaGraph 3.8 server, the release line of the client used here, as its lexer knows them
# (in any letter case). A reserved one cannot stand as a bare name at all; an unreserved one can, but the server
# then takes the keyword's lowercase text for the name (a tag written Data is created as data). A name in
# backquotes is never a keyword and keeps its letter case.
_RESERVED_WORDS = frozenset("""
    ACROSS ADD ALTER AND ANTI AS ASC ASCENDING BALANCE BOOL BY CASE CHANGE COMPACT CREATE DATE DATETIME DELETE
    DESC DESCENDING DESCRIBE DISTINCT DOUBLE DOWNLOAD DROP DURATION EDGE EDGES EXISTS EXPLAIN FALSE FETCH FIND
    FIXED_STRING FLOAT FLUSH FROM GEOGRAPHY GET GO GRANT IF IGNORE_EXISTED_INDEX IN INDEX INDEXES INGEST INNER
    INSERT INT INT16 INT32 INT64 INT8 INTERSECT IS JOIN LEFT LIST LOOKUP MAP MATCH MINUS NO NOT NULL OF ON OR
    ORDER OUTER OVER OVERWRITE PATH PROP REBUILD RECOVER REMOVE RETURN REVERSELY REVOKE RIGHT SEMI SET SHOW STEP
    STEPS STOP STRING SUBMIT TAG TAGS TIME TIMESTAMP TO TRUE UNION UNWIND UPDATE UPSERT UPTO USE VERTEX VERTICES
    WHEN WHERE WITH XOR YIELD
""".split())
_UNRESERVED_WORDS = frozenset("""
    ACCOUNT ADMIN AGENT ALL ALLSHORTESTPATHS ANALYZER ANY ATOMIC_EDGE AUTO BIDIRECT BOTH CHARSET CLEAR CLIENTS
    COLLATE COLLATION COMMENT CONFIGS CONTAINS DATA DBA DEFAULT DIVIDE ELASTICSEARCH ELSE END ENDS ES_QUERY FORCE
    FORMAT FULLTEXT GOD GRAPH GROUP GROUPS GUEST HDFS HOST HOSTS HTTP HTTPS INTO JOB JOBS KILL LEADER LIMIT
    LINESTRING LISTENER LOCAL MERGE META NEW NOLOOP NONE OFFSET OPTIONAL OUT PART PARTITION_NUM PARTS PASSWORD
    PLAN POINT POLYGON PROFILE QUERIES QUERY REDUCE RENAME REPLICA_FACTOR RESET ROLE ROLES S2_MAX_CELLS
    S2_MAX_LEVEL SAMPLE SEARCH SERVICE SESSION SESSIONS SHORTEST SHORTESTPATH SIGN SINGLE SKIP SNAPSHOT SNAPSHOTS
    SPACE SPACES STARTS STATS STATUS STORAGE SUBGRAPH TEXT TEXT_SEARCH THEN TOP TTL_COL TTL_DURATION USER USERS
    UUID VALUE VALUES VID_TYPE ZONE ZONES
""".split())

_ASCII_NAME = re.compile("[A-Za-z][A-Za-z0-9_]*")
# What backquotes cannot carry: a backquote ends the name, a backslash starts an escape, a line break ends the
# statement, a dot is refused and a NUL cuts the name short.
_NOT_IN_BACKQUOTES = frozenset("`\\\n\r.\x00")
# The server's limit on a name, in bytes of UTF-8 between the backquotes or of a bare name.
_MAX_NAME_BYTES = 4096

_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _utf8(text: str, what: str) -> str:
    """Refuse text that the client cannot send, since it encodes everything as UTF-8.

    Args:
        text (str): The text.
        what (str): What the text is, for the message.

    Returns:
        str: The text itself.

    Raises:
        ValueError: If the text holds a lone surrogate.
    """
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"{what} cannot be encoded as UTF-8: {text!r}") from error
    return text


def _name(name: Any) -> str:
    """The text to write for a space, tag, edge type or property name, so that the server reads exactly the name.

    A name of ASCII letters, digits and underscores that begins with a letter is written bare, unless it is a
    keyword of the server in any letter case that the server would not read as itself: a reserved one, or an
    unreserved one not in lowercase. Such a keyword, and an identifier beyond ASCII (letters, digits and
    underscores of any script, not beginning with a digit or an underscore), are written in backquotes. A name
    given in backquotes is written as given.

    Args:
        name (Any): The name.

    Returns:
        str: The text to write, made from the string's own value, whatever its class makes of `format` or `str`.

    Raises:
        TypeError: If the name is not text.
        ValueError: If the name is none of these, holds inside its backquotes what backquotes cannot carry (a
            backquote, backslash, line break, dot, NUL or lone surrogate), or is longer than 4096 bytes of UTF-8.
    """
    if not isinstance(name, str):
        raise TypeError(f"Name must be text, not {type(name).__name__}: {name!r}")
    text = str.__str__(name)
    if text.startswith("`"):
        inner = text[1:-1] if len(text) > 1 and text.endswith("`") else ""
        if not inner or not _NOT_IN_BACKQUOTES.isdisjoint(inner) or _has_surrogate(inner):
            raise ValueError(
                "A name in backquotes must hold some text and no backquote, backslash, line break, dot, NUL or "
                f"lone surrogate: {text!r}"
            )
        written = text
    elif _ASCII_NAME.fullmatch(text):
        keyword = text.upper()
        if keyword in _RESERVED_WORDS or (keyword in _UNRESERVED_WORDS and text != text.lower()):
            # Bare, the server would refuse it or read its lowercase text; in backquotes it is the name as given.
            written = f"`{text}`"
        else:
            written = text
    elif not text.isascii() and text.isidentifier() and not text.startswith("_"):
        written = f"`{text}`"
    else:
        raise ValueError(
            "Name must be a letter followed by letters, digits and underscores (of any script), or text in "
            f"backquotes: {text!r}"
        )
    inner = written[1:-1] if written.startswith("`") else written
    if len(inner.encode("utf-8")) > _MAX_NAME_BYTES:
        raise ValueError(f"Name is longer than {_MAX_NAME_BYTES} bytes of UTF-8: {text[:40]!r}...")
    return written


def _has_surrogate(text: str) -> bool:
    """Whether the text holds a lone surrogate, which UTF-8 cannot carry."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _own_text(value: Any) -> Any:
    """The string's own value for text of any class, whatever it makes of `format` or `str`; else the value.

    Args:
        value (Any): The value.

    Returns:
        Any: The plain text, or the value itself when it is not text.
    """
    return str.__str__(value) if isinstance(value, str) else value


def _quoted(value: Any) -> str:
    """Write a value as an nGQL string literal: its text between double quotes, escaped where needed.

    Args:
        value (Any): The value to write; anything but text is written as its text form.

    Returns:
        str: The string literal.

    Raises:
        ValueError: If the text cannot be encoded as UTF-8.
    """
    # The server's lexer ends a quoted string at a raw line break, so line feeds are escaped as well.
    text = _utf8(format(value, ""), "Text")
    text = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{text}"'


def _written(key: str, value: Any) -> str:
    """Write a property value into a statement: numbers and booleans bare, anything else as a string literal.

    Numbers are written as their own numeric text, whatever their class makes of `str`.

    Args:
        key (str): The property's name, for the message.
        value (Any): The property value.

    Returns:
        str: The value as nGQL text.

    Raises:
        ValueError: If the server cannot store the value: an integer beyond 64 bits, NaN, an infinity, or text
            that cannot be encoded as UTF-8.
    """
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise ValueError(f"Property {key!r} holds an integer out of the 64-bit range: {int.__repr__(value)}")
        return int.__repr__(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"Property {key!r} holds a number the server cannot store: {float.__repr__(value)}")
        return float.__repr__(value)
    try:
        return _quoted(value)
    except ValueError as error:
        raise ValueError(f"Property {key!r}: {error}") from error


def _properties(properties: dict[str, Any]) -> tuple[str, str]:
    """Write the names and the values of properties, each refused when it cannot be sent.

    Args:
        properties (dict[str, Any]): The properties.

    Returns:
        tuple[str, str]: The property list in parentheses and the values joined by ", ".

    Raises:
        TypeError: If a name is not text.
        ValueError: If a name is not one the server reads as a name, or a value cannot be stored.
    """
    names = [_name(key) for key in properties]
    values = [_written(name, value) for name, value in zip(names, properties.values())]
    return f"({', '.join(names)})", ", ".join(values)


def _parameter_value(value: Any) -> Value:
    """Convert a query parameter into the client's value object.

    The server keeps dates and times in UTC: a date and time or a time with a time zone is sent converted to
    UTC, one without a zone as given.

    Args:
        value (Any): None, a boolean, an integer of at most 64 bits, a float, a text, a date, time or date and
            time, a list or tuple of such values, a dict with text keys to such values, or a client value.

    Returns:
        Value: The client's value object.

    Raises:
        TypeError: If the value, an item or a dict key is of a kind that cannot be sent.
        ValueError: If an integer does not fit in 64 bits, a text cannot be encoded as UTF-8, or a zoned date
            and time falls outside the years 1 to 9999 in UTC.
    """
    if isinstance(value, Value):
        return value
    if value is None:
        return Value(nVal=NullType.__NULL__)
    if isinstance(value, bool):
        return Value(bVal=value)
    if isinstance(value, int):
        if not -(2**63) <= value < 2**63:
            raise ValueError(f"Integer parameter out of the 64-bit range: {value}")
        return Value(iVal=value)
    if isinstance(value, float):
        return Value(fVal=value)
    if isinstance(value, str):
        return Value(sVal=_utf8(value, "Text parameter"))
    # A date and time is also a date, so it is tested first.
    if isinstance(value, datetime.datetime):
        offset = value.utcoffset()
        if offset is not None:
            try:
                value = value.replace(tzinfo=None) - offset
            except OverflowError as error:
                raise ValueError(f"Date and time parameter out of range in UTC: {value!r}") from error
        return Value(dtVal=DateTime(
            year=value.year, month=value.month, day=value.day, hour=value.hour, minute=value.minute,
            sec=value.second, microsec=value.microsecond,
        ))
    if isinstance(value, datetime.date):
        return Value(dVal=Date(year=value.year, month=value.month, day=value.day))
    if isinstance(value, datetime.time):
        offset = value.utcoffset()
        if offset is not None:
            # Any day will do: a time without a date goes round the clock.
            moment = datetime.datetime.combine(datetime.date(2000, 1, 2), value.replace(tzinfo=None)) - offset
            value = moment.time()
        return Value(tVal=Time(hour=value.hour, minute=value.minute, sec=value.second, microsec=value.microsecond))
    if isinstance(value, (list, tuple)):
        return Value(lVal=NList(values=[_parameter_value(item) for item in value]))
    if isinstance(value, dict):
        for key in value:
            if not isinstance(key, str):
                raise TypeError(f"Parameter mapping keys must be text, not {type(key).__name__}: {key!r}")
            _utf8(key, "Parameter mapping key")
        return Value(mVal=NMap(kvs={key: _parameter_value(item) for key, item in value.items()}))
    raise TypeError(f"Unsupported parameter type: {type(value).__name__}")


class NebulaGraphDataStore(BaseGraphDataStore):
    """Implementation of BaseGraphDataStore for Nebula Graph.

    Each operation takes its own session from the connection pool, selects the store's space on it, waits
    `operation_wait_time` seconds for the server to catch up, runs its statement and releases the session.
    The upserts create the tag or edge type they need when the server does not know it yet, with property
    types inferred from the given values.

    Attributes:
        connection_pool (ConnectionPool): The pool from which every operation takes its session.
        space (str): The graph space selected on every session.
        user (str): The user of the graph store.
        password (str): The password of the graph store.
        operation_wait_time (int): Seconds to wait after each space selection and schema creation.
    """

    def __init__(
        self,
        url: str,
        port: int,
        user: str,
        password: str,
        space: str,
        operation_wait_time: int = 5,
    ):
        """Initialize NebulaGraphDataStore.

        Args:
            url (str): The URL of the graph store.
            port (int): The port of the graph store.
            user (str): The user of the graph store.
            password (str): The password of the graph store.
            space (str): The space name.
            operation_wait_time (int, optional): The operation wait time in seconds. Defaults to 5.

        Raises:
            TypeError: If the space name is not text.
            ValueError: If the space name is not one the server reads as a name, written as names are.
        """
        # Checked before anything is built: the name is written into every USE statement.
        _name(space)
        config = Config()
        config.max_connection_pool_size = 10
        self.connection_pool = ConnectionPool()
        self.connection_pool.init([(url, port)], config)
        self.space = space
        self.user = user
        self.password = password
        self.operation_wait_time = operation_wait_time

    def upsert_node(
        self,
        label: str,
        identifier_key: str,
        identifier_value: str,
        properties: dict[str, Any] | None = None,
    ) -> Any:
        """Upsert a node in the graph.

        The node is a vertex identified by `identifier_value` and tagged with `label`; the identifying pair is
        the tag's first property. A vertex that already carries the tag is left as it is.

        Args:
            label (str): The label of the node.
            identifier_key (str): The key of the identifier.
            identifier_value (str): The value of the identifier.
            properties (dict[str, Any] | None, optional): The properties of the node. Defaults to None.

        Returns:
            Any: The result of the operation.

        Raises:
            TypeError: If the label or a property name is not text.
            ValueError: If the label or a property name is not a name the server reads as one, or a value cannot
                be stored; nothing is sent then.
        """
        full_properties = {identifier_key: identifier_value}
        if properties:
            full_properties.update(properties)
        label_text = _name(label)
        property_string, values_string = _properties(full_properties)
        vertex = _quoted(identifier_value)

        self._create_schema(label, full_properties, "TAG")

        statement = f"INSERT VERTEX IF NOT EXISTS {label_text}{property_string} VALUES {vertex}:({values_string})"
        return self.query(statement)

    def upsert_relationship(
        self,
        node_source_key: str,
        node_source_value: str,
        relation: str,
        node_target_key: str,
        node_target_value: str,
        properties: dict[str, Any] | None = None,
    ) -> Any:
        """Upsert a relationship between two nodes in the graph.

        The relationship is an edge of type `relation` between the vertices identified by the source and
        target values; the keys take no part. An edge that already exists is left as it is.

        Args:
            node_source_key (str): The key of the source node.
            node_source_value (str): The value of the source node.
            relation (str): The type of the relationship.
            node_target_key (str): The key of the target node.
            node_target_value (str): The value of the target node.
            properties (dict[str, Any] | None, optional): The properties of the relationship. Defaults to None.

        Returns:
            Any: The result of the operation.

        Raises:
            TypeError: If the relation or a property name is not text.
            ValueError: If the relation or a property name is not a name the server reads as one, or a value
                cannot be stored; nothing is sent then.
        """
        relation_text = _name(relation)
        property_string, values_string = _properties(properties) if properties else ("", "")
        ends = f"{_quoted(node_source_value)}->{_quoted(node_target_value)}"
        if properties:
            self._create_schema(relation, properties, "EDGE")

        statement = f"INSERT EDGE IF NOT EXISTS {relation_text}{property_string} VALUES {ends}:({values_string})"
        return self.query(statement)

    def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> Any:
        """Delete a node from the graph.

        The vertex is found by its identifier alone; the label and the key take no part.

        Args:
            label (str): The label of the node.
            identifier_key (str): The key of the identifier.
            identifier_value (str): The identifier of the node.

        Returns:
            Any: The result of the operation.
        """
        statement = f"DELETE VERTEX {_quoted(identifier_value)}"
        return self.query(statement)

    def delete_relationship(
        self,
        node_source_key: str,
        node_source_value: str,
        relation: str,
        node_target_key: str,
        node_target_value: str,
    ) -> Any:
        """Delete a relationship between two nodes in the graph.

        Args:
            node_source_key (str): The key of the source node.
            node_source_value (str): The identifier of the source node.
            relation (str): The type of the relationship.
            node_target_key (str): The key of the target node.
            node_target_value (str): The identifier of the target node.

        Returns:
            Any: The result of the operation.

        Raises:
            TypeError: If the relation is not text.
            ValueError: If the relation is not a name the server reads as one.
        """
        statement = f"DELETE EDGE {_name(relation)} {_quoted(node_source_value)}->{_quoted(node_target_value)}"
        return self.query(statement)

    def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Query the graph store.

        A statement that the server does not execute successfully gives an empty list, as does one whose
        result has no columns.

        Args:
            query (str): The query to be executed.
            parameters (dict[str, Any] | None, optional): The parameters of the query, named in it as `$name`
                and sent beside it as the client's values. Defaults to None.

        Returns:
            list[dict[str, Any]]: One mapping per record, from column name to the client's value object.

        Raises:
            TypeError: If a parameter name is not text or a parameter value cannot be sent.
            ValueError: If an integer parameter does not fit in 64 bits, or the statement, a parameter name or
                a text parameter cannot be encoded as UTF-8.
        """
        # Checked and converted before a session is taken, so that what cannot be sent sends nothing.
        if isinstance(query, str):
            _utf8(query, "Statement")
        bound = None
        if parameters:
            bound = {}
            for name, value in parameters.items():
                if not isinstance(name, str):
                    raise TypeError(f"Parameter names must be text, not {type(name).__name__}: {name!r}")
                bound[_utf8(name, "Parameter name")] = _parameter_value(value)

        session = self.connection_pool.get_session(self.user, self.password)
        try:
            self._use_space(session)
            result = session.execute(query) if bound is None else session.execute_parameter(query, bound)
            rows: list[dict[str, Any]] = []
            if result.is_succeeded():
                keys = result.keys()
                if keys:
                    for record in result:
                        values = record.values()
                        rows.append({key: values[index] for index, key in enumerate(keys)})
        finally:
            session.release()
        return rows

    def close(self) -> None:
        """Close the graph data store."""
        self.connection_pool.close()

    def get_nodes(self, label: str | None = None) -> list[dict[str, Any]]:
        """Get all nodes with optional label filter.

        Args:
            label (str | None, optional): The label of the nodes. Defaults to None.

        Returns:
            list[dict[str, Any]]: One row per vertex, under the column "v".

        Raises:
            TypeError: If the label is not text.
            ValueError: If the label is not a name the server reads as one.
        """
        statement = f"MATCH (v:{_name(label)}) RETURN v" if label else "MATCH (v) RETURN v"
        return self.query(statement)

    def get_relationships(
        self,
        source_value: str | None = None,
        relation: str | None = None,
    ) -> list[dict[str, Any]]:
        """Get relationships with optional filters.

        Args:
            source_value (str | None, optional): The source vertex identifier. Defaults to None.
            relation (str | None, optional): The relationship type. Defaults to None.

        Returns:
            list[dict[str, Any]]: One row per edge, under the columns "v1", "e" and "v2".
        """
        # Compared with the edge type's name as the server keeps it: its own text, without backquotes.
        relation = _own_text(relation)
        if isinstance(relation, str) and len(relation) > 2 and relation[0] == relation[-1] == "`":
            relation = relation[1:-1]
        query_parts = ["MATCH (v1)-[e]->(v2)"]
        if source_value and relation:
            query_parts.append(f"WHERE id(v1) == {_quoted(source_value)} AND type(e) == {_quoted(relation)}")
        elif source_value:
            query_parts.append(f"WHERE id(v1) == {_quoted(source_value)}")
        elif relation:
            query_parts.append(f"WHERE type(e) == {_quoted(relation)}")
        query_parts.append("RETURN v1, e, v2")
        return self.query(" ".join(query_parts))

    def _create_schema(
        self,
        schema_name: str,
        properties: dict[str, Any],
        schema_type: Literal["TAG", "EDGE"] = "TAG",
    ) -> None:
        """Create a tag or edge type schema if it doesn't exist.

        A type that the server already describes is left unchanged, whatever properties it has.

        Args:
            schema_name (str): The name of the tag or edge type.
            properties (dict[str, Any]): The properties, whose values give the property types.
            schema_type (Literal["TAG", "EDGE"], optional): The kind of type. Defaults to "TAG".

        Raises:
            TypeError: If the type's name or a property name is not text.
            ValueError: If the type's name or a property name is not a name the server reads as one.
            RuntimeError: If the server refuses to create the type.
        """
        name = _name(schema_name)
        keys = [_name(key) for key in properties]
        session = self.connection_pool.get_session(self.user, self.password)
        try:
            self._use_space(session)
            result = session.execute(f"DESCRIBE {schema_type} {name}")
            if result.is_succeeded():
                return

            definitions = ", ".join(
                f"{key} {self._infer_type(value)}" for key, value in zip(keys, properties.values())
            )
            statement = f"CREATE {schema_type} IF NOT EXISTS {name}({definitions})"
            result = session.execute(statement)
            if not result.is_succeeded():
                raise RuntimeError(f"Failed to create schema {statement} because {result.error_msg()}")
            self._wait_process()
        finally:
            session.release()

    @staticmethod
    def _infer_type(value: Any) -> str:
        """Infer the NebulaGraph data type of a value.

        By the rule that writes the value: a `bool` is "bool", any other `int` (an integer enumeration member,
        for one) "int64", any `float` (a numpy float, for one) "double", and everything else "string".

        Args:
            value (Any): The value.

        Returns:
            str: The NebulaGraph type name.
        """
        if isinstance(value, bool):
            return "bool"
        if isinstance(value, int):
            return "int64"
        if isinstance(value, float):
            return "double"
        return "string"

    def _use_space(self, session: Session) -> None:
        """Use the specified space.

        The outcome of the selection is not examined; the pause follows in every case.

        Args:
            session (Session): The session on which the space is selected.
        """
        session.execute(f"USE {_name(self.space)}")
        self._wait_process()

    def _wait_process(self) -> None:
        """Wait for the process to complete."""
        time.sleep(self.operation_wait_time)
