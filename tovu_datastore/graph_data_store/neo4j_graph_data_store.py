"""Graph data store backed by a Neo4j server.

Each operation becomes one Cypher statement. Values travel as statement parameters; the node label, the
property keys that identify nodes and the relationship type are written into the statement text as given, so
the caller must pass valid Cypher names.
"""

from typing import Any

from neo4j import GraphDatabase

from tovu_datastore.graph_data_store.graph_data_store import BaseGraphDataStore


class Neo4jGraphDataStore(BaseGraphDataStore):
    """Graph data store for a Neo4j server.

    Attributes:
        driver (neo4j.Driver): The Neo4j driver, owned by the store and released by `close`.
    """

    def __init__(self, uri: str, user: str, password: str):
        """Initialize the Neo4j graph data store.

        Args:
            uri (str): The URI of the graph store.
            user (str): The user of the graph store.
            password (str): The password of the graph store.
        """
        self.driver = GraphDatabase.driver(uri, auth=(user, password))

    def upsert_node(
        self,
        label: str,
        identifier_key: str,
        identifier_value: str,
        properties: dict[str, Any] | None = None,
    ) -> Any:
        """Upsert a node in the graph.

        The node with the label and the identifying property value is created if none exists; the given
        properties are merged into it. Concurrent calls for a node not yet there can each create it unless a
        uniqueness constraint on the label's identifying property exists.

        Args:
            label (str): The label of the node.
            identifier_key (str): The key of the identifier.
            identifier_value (str): The value of the identifier.
            properties (dict[str, Any] | None, optional): The properties of the node. Defaults to None.

        Returns:
            Any: The result of the operation.
        """
        parameters: dict[str, Any] = {"identifier_value": identifier_value}
        statement = f"MERGE (n:{label} {{{identifier_key}: $identifier_value}}) "
        if properties:
            statement += "SET n += $properties "
            parameters["properties"] = properties
        statement += "RETURN n"
        return self.query(statement, parameters)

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

        Both end nodes are matched by one property each, whatever their label; nothing is written when either
        end is missing. Concurrent calls on one pair of nodes can fail with the driver's `TransientError`
        (a detected deadlock); the failed call wrote nothing and may be retried.

        Args:
            node_source_key (str): The key of the source node.
            node_source_value (str): The value of the source node.
            relation (str): The type of the relationship.
            node_target_key (str): The key of the target node.
            node_target_value (str): The value of the target node.
            properties (dict[str, Any] | None, optional): The properties of the relationship. Defaults to None.

        Returns:
            Any: The result of the operation.
        """
        parameters: dict[str, Any] = {
            "node_source_value": node_source_value,
            "node_target_value": node_target_value,
        }
        statement = (
            f"MATCH (a {{{node_source_key}: $node_source_value}}), (b {{{node_target_key}: $node_target_value}}) "
            f"MERGE (a)-[r:{relation}]->(b) "
        )
        if properties:
            statement += "SET r += $properties "
            parameters["properties"] = properties
        statement += "RETURN r"
        return self.query(statement, parameters)

    def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> Any:
        """Delete a node from the graph, together with all its relationships.

        Args:
            label (str): The label of the node.
            identifier_key (str): The key of the identifier.
            identifier_value (str): The identifier of the node.

        Returns:
            Any: The result of the operation.
        """
        statement = f"MATCH (n:{label} {{{identifier_key}: $identifier_value}}) DETACH DELETE n"
        return self.query(statement, {"identifier_value": identifier_value})

    def delete_relationship(
        self,
        node_source_key: str,
        node_source_value: str,
        relation: str,
        node_target_key: str,
        node_target_value: str,
    ) -> Any:
        """Delete a relationship between two nodes in the graph.

        An empty source or target key stands for "name".

        Args:
            node_source_key (str): The key of the source node.
            node_source_value (str): The identifier of the source node.
            relation (str): The type of the relationship.
            node_target_key (str): The key of the target node.
            node_target_value (str): The identifier of the target node.

        Returns:
            Any: The result of the operation.
        """
        node_source_key = node_source_key or "name"
        node_target_key = node_target_key or "name"
        statement = (
            f"MATCH (a {{{node_source_key}: $node_source_value}})-[r:{relation}]->"
            f"(b {{{node_target_key}: $node_target_value}}) DELETE r"
        )
        return self.query(
            statement,
            {"node_source_value": node_source_value, "node_target_value": node_target_value},
        )

    def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Query the graph store.

        Args:
            query (str): The query to be executed.
            parameters (dict[str, Any] | None, optional): The parameters of the query. Defaults to None.

        Returns:
            list[dict[str, Any]]: The result of the query, one mapping per record in the server's order.
        """
        with self.driver.session() as session:
            result = session.run(query, parameters or {})
            return [record.data() for record in result]

    def close(self) -> None:
        """Close the graph data store."""
        self.driver.close()
