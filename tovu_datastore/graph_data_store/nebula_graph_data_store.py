"""Implementation of BaseGraphDataStore for Nebula.

Every operation becomes one nGQL statement sent on a session taken from the store's connection pool. Tag and
edge type names and property names are written into the statements as given, so they must be plain
identifiers (a letter, then letters, digits and underscores); any other name is refused before a statement is
sent. Vertex identifiers and text values are written between double quotes, with backslashes, double quotes and
line feeds escaped, so any text is stored as given. The parameters of `query` travel beside the statement as
the client's values, never inside its text.
"""

import datetime
import re
import time
from typing import Any, Literal

from nebula3.common.ttypes import Date, DateTime, NList, NMap, NullType, Time, Value
from nebula3.Config import Config
from nebula3.gclient.net import ConnectionPool, Session

from tovu_datastore.graph_data_store.graph_data_store import BaseGraphDataStore


def _quoted(value: Any) -> str:
    """Write a value as an nGQL string literal: its text between double quotes, escaped where needed.

    Args:
        value (Any): The value to write; anything but text is written as its text form.

    Returns:
        str: The string literal.
    """
    # The server's lexer ends a quoted string at a raw line break, so line feeds are escaped as well.
    text = format(value, "")
    text = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{text}"'


def _written(value: Any) -> str:
    """Write a property value into a statement: numbers and booleans bare, anything else as a string literal.

    Args:
        value (Any): The property value.

    Returns:
        str: The value as nGQL text.
    """
    if isinstance(value, (int, float, bool)):
        return str(value)
    return _quoted(value)


def _check_names(*names: Any) -> None:
    """Refuse any name that is not a plain identifier, before it can be written into a statement.

    Args:
        *names (Any): The tag, edge type and property names to be written.

    Raises:
        TypeError: If a name is not text.
        ValueError: If a name is not a letter followed by letters, digits and underscores.
    """
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"Name must be text, not {type(name).__name__}: {name!r}")
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", name):
            raise ValueError(f"Name must be a letter followed by letters, digits and underscores: {name!r}")


def _parameter_value(value: Any) -> Value:
    """Convert a query parameter into the client's value object.

    Args:
        value (Any): None, a boolean, an integer of at most 64 bits, a float, a text, a date, time or date and
            time, a list or tuple of such values, a mapping with text keys to such values, or a client value.

    Returns:
        Value: The client's value object.

    Raises:
        TypeError: If the value, an item or a mapping key is of a kind that cannot be sent.
        ValueError: If an integer does not fit in 64 bits.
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
        return Value(sVal=value)
    # A date and time is also a date, so it is tested first.
    if isinstance(value, datetime.datetime):
        return Value(dtVal=DateTime(
            year=value.year, month=value.month, day=value.day, hour=value.hour, minute=value.minute,
            sec=value.second, microsec=value.microsecond,
        ))
    if isinstance(value, datetime.date):
        return Value(dVal=Date(year=value.year, month=value.month, day=value.day))
    if isinstance(value, datetime.time):
        return Value(tVal=Time(hour=value.hour, minute=value.minute, sec=value.second, microsec=value.microsecond))
    if isinstance(value, (list, tuple)):
        return Value(lVal=NList(values=[_parameter_value(item) for item in value]))
    if isinstance(value, dict):
        for key in value:
            if not isinstance(key, str):
                raise TypeError(f"Parameter mapping keys must be text, not {type(key).__name__}: {key!r}")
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
        """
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
            ValueError: If the label or a property name is not a plain identifier.
        """
        full_properties = {identifier_key: identifier_value}
        if properties:
            full_properties.update(properties)
        _check_names(label, *full_properties)

        self._create_schema(label, full_properties, "TAG")

        property_string = f"({', '.join(full_properties.keys())})"
        values_string = ", ".join(_written(value) for value in full_properties.values())
        statement = (
            f"INSERT VERTEX IF NOT EXISTS {label}{property_string} "
            f"VALUES {_quoted(identifier_value)}:({values_string})"
        )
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
            ValueError: If the relation or a property name is not a plain identifier.
        """
        _check_names(relation, *(properties or {}))
        if properties:
            self._create_schema(relation, properties, "EDGE")
            property_string = f"({', '.join(properties.keys())})"
            values_string = ", ".join(_written(value) for value in properties.values())
        else:
            property_string = ""
            values_string = ""

        statement = (
            f"INSERT EDGE IF NOT EXISTS {relation}{property_string} "
            f"VALUES {_quoted(node_source_value)}->{_quoted(node_target_value)}:({values_string})"
        )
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
            ValueError: If the relation is not a plain identifier.
        """
        _check_names(relation)
        statement = f"DELETE EDGE {relation} {_quoted(node_source_value)}->{_quoted(node_target_value)}"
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
            ValueError: If an integer parameter does not fit in 64 bits.
        """
        bound = None
        if parameters:
            # Converted before a session is taken, so that a value that cannot be sent sends nothing.
            bound = {}
            for name, value in parameters.items():
                if not isinstance(name, str):
                    raise TypeError(f"Parameter names must be text, not {type(name).__name__}: {name!r}")
                bound[name] = _parameter_value(value)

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
            ValueError: If the label is not a plain identifier.
        """
        if label:
            _check_names(label)
        statement = f"MATCH (v:{label}) RETURN v" if label else "MATCH (v) RETURN v"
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
            ValueError: If the type's name or a property name is not a plain identifier.
            RuntimeError: If the server refuses to create the type.
        """
        _check_names(schema_name, *properties)
        session = self.connection_pool.get_session(self.user, self.password)
        try:
            self._use_space(session)
            result = session.execute(f"DESCRIBE {schema_type} {schema_name}")
            if result.is_succeeded():
                return

            definitions = ", ".join(f"{key} {self._infer_type(value)}" for key, value in properties.items())
            statement = f"CREATE {schema_type} IF NOT EXISTS {schema_name}({definitions})"
            result = session.execute(statement)
            if not result.is_succeeded():
                raise RuntimeError(f"Failed to create schema {statement} because {result.error_msg()}")
            self._wait_process()
        finally:
            session.release()

    @staticmethod
    def _infer_type(value: Any) -> str:
        """Infer the NebulaGraph data type of a value.

        The lookup is by exact type: subclasses of the numeric types, and every type not listed, are "string".

        Args:
            value (Any): The value.

        Returns:
            str: The NebulaGraph type name.
        """
        type_names = {bool: "bool", int: "int64", float: "double", str: "string", list: "string"}
        return type_names.get(type(value), "string")

    def _use_space(self, session: Session) -> None:
        """Use the specified space.

        The outcome of the selection is not examined; the pause follows in every case.

        Args:
            session (Session): The session on which the space is selected.
        """
        session.execute(f"USE {self.space}")
        self._wait_process()

    def _wait_process(self) -> None:
        """Wait for the process to complete."""
        time.sleep(self.operation_wait_time)
