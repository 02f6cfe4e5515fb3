"""Module containing a class to wrap LlamaIndex Neo4j Graph RAG Data Store.

The store is a LlamaIndex Neo4j property graph store that can also delete, in cascade, everything one source
document contributed to the graph.

Statement texts are built from explicit string pieces, line feeds and runs of blanks included, so that no
editor or formatter can alter what is sent to the server.
"""

import asyncio
import json
import threading
from typing import Any

import neo4j.exceptions
from llama_index.graph_stores.neo4j import Neo4jPropertyGraphStore

from tovu_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore

# How many times the schema is read before a read that met a node or relationship deleted meanwhile fails.
SCHEMA_READ_ATTEMPTS = 5


class LlamaIndexNeo4jGraphRAGDataStore(LlamaIndexGraphRAGDataStore, Neo4jPropertyGraphStore):
    """Graph RAG data store for Neo4j. This class extends the Neo4jPropertyGraphStore class from LlamaIndex.

    Attributes:
        neo4j_version_tuple (tuple[int, ...]): The Neo4j version tuple.
    """

    def __init__(self, *args, **kwargs):
        """Initialize the store and read the server's version.

        Every argument is handed unchanged to the LlamaIndex Neo4j property graph store.

        Args:
            *args: Positional arguments for the LlamaIndex Neo4j property graph store.
            **kwargs: Keyword arguments for the LlamaIndex Neo4j property graph store.
        """
        super().__init__(*args, **kwargs)
        self.neo4j_version_tuple = self._get_neo4j_version_tuple()

    def close(self) -> None:
        """Close both Neo4j drivers that the store holds: LlamaIndex's synchronous and asynchronous drivers.

        The asynchronous driver is closed on an event loop of its own, run in the calling thread when no event loop
        runs there, and otherwise in a thread of its own that the call waits for; the calling thread's event loop,
        if any, is left as it was. Closing a closed store does nothing.
        """
        try:
            super().close()
        finally:
            self._close_async_driver()

    def refresh_schema(self) -> None:
        """Refresh the schema, as LlamaIndex's store does, reading it again when another transaction deleted a node
        or relationship while it was read.

        LlamaIndex reads the schema at construction and after every insertion into a property graph index. Its
        reading procedure fails when a node or relationship it is about to load was deleted meanwhile, anywhere
        in the database; the read is then made again, at most `SCHEMA_READ_ATTEMPTS` times in all, and the last
        failure is raised unchanged. Any other failure is raised at once.
        """
        for attempt in range(1, SCHEMA_READ_ATTEMPTS + 1):
            try:
                return super().refresh_schema()
            except neo4j.exceptions.ClientError as e:
                if attempt == SCHEMA_READ_ATTEMPTS or not _deleted_while_read(e):
                    raise

    def _close_async_driver(self) -> None:
        """Close LlamaIndex's asynchronous Neo4j driver, if still open, and remove it as LlamaIndex's close removes
        the synchronous one."""
        driver = getattr(self, "_async_driver", None)
        if driver is None:
            return
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            _run_on_a_loop_of_its_own(driver.close())
        else:
            failures = []

            def close_apart() -> None:
                try:
                    _run_on_a_loop_of_its_own(driver.close())
                except BaseException as e:  # handed to the caller
                    failures.append(e)

            thread = threading.Thread(target=close_apart, name="close-async-neo4j-driver")
            thread.start()
            thread.join()
            if failures:
                raise failures[0]
        del self._async_driver

    def delete_by_document_id(self, document_id: str, **kwargs: Any) -> None:
        """Delete nodes and edges by document ID.

        Every chunk id that the document's nodes name, then every further one that the document's relationships
        name or that is the id of a chunk node of the document (one that carries the document ID, or whose
        Document's metadata names it as "document_id"), is deleted in cascade, one chunk after the other, except a
        chunk id whose chunk node belongs to another document. A document that nothing names sends no cascade.

        Args:
            document_id (str): The document ID.
            **kwargs (Any): Additional keyword arguments.

        Raises:
            ValueError: If any step fails; the message names the document and nests the failing step's message.
        """
        try:
            document_query = (
                "\n"
                "            MATCH (n)\n"
                "            WHERE n.document_id = $document_id\n"
                "            RETURN DISTINCT n.triplet_source_id AS triplet_source_id\n"
                "            "
            )
            result = self.query(document_query, param_map={"document_id": document_id})
            chunk_ids = [row["triplet_source_id"] for row in result if "triplet_source_id" in row]
            # A document that only added facts between entities already present is named by its relationships
            # alone, and a chunk node carries the document's id but no source of its own: no entity node need
            # carry the document's id for either to be found.
            # The same reading of the relationships gives the nodes that the facts of each chunk they name link,
            # and that of the chunk nodes the nodes each of them mentions.
            further_ids, related, own, mentioned = self._get_further_chunk_ids(document_id)
            for chunk_id in further_ids:
                if chunk_id not in chunk_ids:
                    chunk_ids.append(chunk_id)
            # An entity that a deletion left in place keeps that document's id but names a chunk of another
            # document as its source: that chunk, and whatever else it holds, is not this document's to delete.
            # A chunk node that carries this document's id, or whose Document's metadata names it, is this
            # document's.
            others = self._get_other_documents_chunk_ids(
                document_id, [chunk_id for chunk_id in chunk_ids if chunk_id not in own]
            )
            for chunk_id in chunk_ids:
                if chunk_id in others:
                    continue
                # A chunk writes its document's metadata on every fact it produces, so the facts of a chunk that
                # a fact of this document names are all among those read; any other chunk reads its own.
                try:
                    related_ids, mentioned_ids = related.get(chunk_id), mentioned.get(chunk_id)
                except TypeError:
                    related_ids = mentioned_ids = None
                self._delete_by_chunk_id(chunk_id, related_ids=related_ids, mentioned_ids=mentioned_ids)
        except Exception as e:
            raise ValueError(f"Error during deletion by document ID: {document_id}: {e}") from e

    def _delete_by_chunk_id(
        self, chunk_id: str, *, related_ids: list | None = None, mentioned_ids: list | None = None
    ) -> None:
        """Perform cascade deletion of chunk and their related entities in the graph.

        Besides what the steps below delete, a node that the chunk mentioned, or that took part in a relationship
        the chunk produced, goes once it is left without any relationship at all, if it carries a triplet source ID
        as the nodes that ingestion writes do.

        Args:
            chunk_id (str): The chunk ID.
            related_ids (list | None): The nodes that the chunk's relationships link, when already read; read
                here when None.
            mentioned_ids (list | None): The nodes that the chunk mentions, when already read; used only with
                `related_ids`, and read here otherwise.

        Raises:
            ValueError: If any step of the cascade fails.
        """
        try:
            # Read before anything is deleted: the nodes that may be left without any relationship. Nothing is
            # linked to a missing chunk ID.
            if chunk_id is None:
                linked_ids = []
            elif related_ids is not None and mentioned_ids is not None:
                linked_ids = list(mentioned_ids)
                linked_ids += [node_id for node_id in related_ids if node_id not in linked_ids]
            else:
                linked_ids = self._get_linked_node_ids(chunk_id, related_ids)
            self._delete_mentioned_nodes(chunk_id)
            self._delete_relationships(chunk_id)
            self._delete_chunk_node(chunk_id)
            if linked_ids:
                self._delete_orphaned_nodes(chunk_id, linked_ids)
            self._prune_orphaned_chunks()
            self._propagate_triplet_source_ids(chunk_id)
        except Exception as e:
            raise ValueError(f"Error during cascade deletion (Chunk ID: {chunk_id}): {e}") from e

    def _get_neo4j_version_tuple(self) -> tuple[int, ...]:
        """Read the server's version and parse it into a tuple of integers.

        A managed-cloud version text such as "5.27-aura" gives its numbers followed by 0, e.g. (5, 27, 0).

        Returns:
            tuple[int, ...]: The Neo4j version tuple.
        """
        result = self.query("CALL dbms.components()")
        version = result[0]["versions"][0]
        if "aura" in version:
            return (*map(int, version.split("-")[0].split(".")), 0)
        return tuple(map(int, version.split(".")))

    def _delete_mentioned_nodes(self, chunk_id: str) -> None:
        """Delete nodes that are mentioned by the given chunk.

        A mentioned node stays when it takes part in a relationship, other than a mention, that another chunk
        produced.

        Args:
            chunk_id (str): The chunk ID.

        Raises:
            ValueError: If the deletion fails.
        """
        try:
            mentioned_query = (
                "\n"
                "            MATCH (startNode {id: $chunk_id})-[:MENTIONS]->(mentionedNode)\n"
                "            WHERE NOT EXISTS {\n"
                "                MATCH (mentionedNode)-[r]->()\n"
                "                WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id\n"
                "            } AND NOT EXISTS {\n"
                "                MATCH ()-[r]->(mentionedNode)\n"
                "                WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id\n"
                "            }\n"
                "            RETURN mentionedNode.id AS id\n"
                "            "
            )
            result = self.query(mentioned_query, param_map={"chunk_id": chunk_id})
            node_ids = [row["id"] for row in result if "id" in row]
            self.delete(ids=node_ids)
        except Exception as e:
            raise ValueError(f"Error during deletion of mentioned nodes (Chunk ID: {chunk_id}): {e}") from e

    def _delete_relationships(self, chunk_id: str) -> None:
        """Delete relationships that have the given chunk ID as their triplet source ID.

        Args:
            chunk_id (str): The chunk ID.

        Raises:
            ValueError: If the deletion fails.
        """
        try:
            relationship_query = (
                "\n"
                "            MATCH ()-[r]->()\n"
                "            WHERE r.triplet_source_id = $chunk_id\n"
                "            DELETE r\n"
                "            "
            )
            self.query(relationship_query, param_map={"chunk_id": chunk_id})
        except Exception as e:
            raise ValueError(f"Error during deletion of relationships (Chunk ID: {chunk_id}): {e}") from e

    def _delete_chunk_node(self, chunk_id: str) -> None:
        """Delete the chunk node with the given ID.

        Args:
            chunk_id (str): The chunk ID.

        Raises:
            ValueError: If the deletion fails.
        """
        try:
            self.delete(properties={"id": chunk_id})
        except Exception as e:
            raise ValueError(f"Error during deletion of chunk node (Chunk ID: {chunk_id}): {e}") from e

    def _prune_orphaned_chunks(self) -> None:
        """Delete chunk nodes that are orphaned (i.e., not connected to any other nodes).

        Raises:
            ValueError: If the pruning fails.
        """
        try:
            prune_query = (
                "\n"
                "            MATCH (c:Chunk)\n"
                "            WHERE NOT (c)--()\n"
                "            DELETE c\n"
                "            "
            )
            self.query(prune_query)
        except Exception as e:
            raise ValueError(f"Error during pruning of orphaned chunks: {e}") from e

    def _get_further_chunk_ids(self, document_id: str) -> tuple[list, dict, list, dict]:
        """Read the chunk IDs of a document that its nodes' sources may not name, and what their facts link.

        These are the sources of the relationships that carry the document ID and the IDs of the chunk nodes of
        the document: those that carry it as their `document_id` (the Document's `id_`, as LlamaIndex writes it)
        and those whose content (`_node_content`, JSON text) holds it as the `document_id` of the Document's
        metadata. The same pass over the relationships reads the nodes that those relationships link, and the same
        pass over the chunk nodes the nodes that each of them mentions (those that LlamaIndex wrote, label
        `__Node__`, and that carry a triplet source ID).

        Args:
            document_id (str): The document ID.

        Returns:
            tuple[list, dict, list, dict]: The distinct non-null further chunk IDs; for each chunk ID that the
                relationships name, the IDs of the nodes that they link; the IDs of the chunk nodes; for each of
                those that LlamaIndex wrote (label `__Node__`), the IDs of the nodes that it mentions.

        Raises:
            ValueError: If the lookup fails.
        """
        try:
            further_query = (
                "\n"
                "            MATCH (c:Chunk)\n"
                "            WHERE c.document_id = $document_id\n"
                "            OR any(text IN $document_id_texts WHERE c._node_content CONTAINS text)\n"
                "            WITH c, [(c)-[:MENTIONS]->(n:__Node__)\n"
                "            WHERE c:__Node__ AND n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL\n"
                "            | n.id] AS mentioned\n"
                "            UNWIND CASE WHEN mentioned = [] THEN [null] ELSE mentioned END AS linked\n"
                "            RETURN c.id AS own, c:__Node__ AS written, null AS triplet_source_id, linked,\n"
                "            CASE WHEN c.document_id = $document_id THEN null ELSE c._node_content END\n"
                "            AS node_content\n"
                "            UNION ALL\n"
                "            MATCH (a)-[r]->(b)\n"
                "            WHERE r.document_id = $document_id\n"
                "            RETURN null AS own, null AS written, r.triplet_source_id AS triplet_source_id,\n"
                "            [n IN [a, b] WHERE n:__Node__ AND n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL\n"
                "            | n.id] AS linked, null AS node_content\n"
                "            "
            )
            # One row per mention of a chunk node (or per chunk node that mentions nothing) and one per
            # relationship: LlamaIndex's store drops from a row any list of 128 values or more, so neither the
            # chunk ids nor the mentioned ones come back as one list.
            # The server only narrows the chunk nodes down to those whose content holds the id as JSON text;
            # whether it is the metadata's "document_id" is read here.
            param_map = {"document_id": document_id, "document_id_texts": _json_texts(document_id)}
            rows = self.query(further_query, param_map=param_map)
            further_ids, related, own, mentioned, elsewhere = [], {}, [], {}, []
            for row in rows:
                chunk_id = row["own"]
                if chunk_id is not None:
                    if chunk_id in elsewhere:
                        continue
                    content = row["node_content"]
                    if content is not None and _metadata_document_id(content) != document_id:
                        elsewhere.append(chunk_id)  # its content holds the id elsewhere than as the document's
                        continue
                    if chunk_id not in own:
                        own.append(chunk_id)
                    if row["written"]:
                        try:
                            mentions = mentioned.setdefault(chunk_id, [])
                        except TypeError:
                            continue  # an id that is no plain value: its cascade reads what it mentions
                        if row["linked"] is not None and row["linked"] not in mentions:
                            mentions.append(row["linked"])
                    continue
                source = row["triplet_source_id"]
                if source is None:
                    continue  # a relationship without a source names no chunk
                try:
                    first = source not in related
                    related.setdefault(source, []).extend(row["linked"])
                except TypeError:
                    # A source that is no plain value: its cascade reads what its facts link itself.
                    first = source not in further_ids
                if first:
                    further_ids.append(source)
            for chunk_id in own:
                if chunk_id not in further_ids:
                    further_ids.append(chunk_id)
            return further_ids, related, own, mentioned
        except Exception as e:
            raise ValueError(f"Error during lookup of chunk IDs (Document ID: {document_id}): {e}") from e

    def _get_other_documents_chunk_ids(self, document_id: str, chunk_ids: list) -> list:
        """Read which of the given chunk IDs belong to chunk nodes of other documents.

        A chunk node as LlamaIndex writes it (labels `__Node__` and `Chunk`) carries its Document's `id_` as
        `document_id`, and the Document's metadata in `_node_content`. It belongs to another document when
        neither names the given document ID. A chunk ID without such a node, or whose node carries no
        `document_id`, belongs to no other document.

        Args:
            document_id (str): The document ID being deleted.
            chunk_ids (list): The chunk IDs found for it.

        Returns:
            list: The chunk IDs to pass over.

        Raises:
            ValueError: If the lookup fails.
        """
        present = [chunk_id for chunk_id in chunk_ids if chunk_id is not None]
        if not present:
            return []
        try:
            others_query = (
                "\n"
                "            MATCH (c:__Node__)\n"
                "            WHERE c.id IN $chunk_ids\n"
                "            WITH c\n"
                "            WHERE c:Chunk AND c.document_id <> $document_id\n"
                "            RETURN c.id AS id, c._node_content AS node_content\n"
                "            "
            )
            result = self.query(others_query, param_map={"chunk_ids": present, "document_id": document_id})
            return [row["id"] for row in result if _metadata_document_id(row["node_content"]) != document_id]
        except Exception as e:
            raise ValueError(
                f"Error during lookup of other documents' chunks (Document ID: {document_id}): {e}"
            ) from e

    def _get_linked_node_ids(self, chunk_id: str, related_ids: list | None = None) -> list:
        """Read the IDs of the nodes that the given chunk mentions or that take part in a relationship it produced.

        Only nodes that LlamaIndex wrote (label `__Node__`) and that carry a triplet source ID count, as every
        node that ingestion writes does: a node that the host wrote itself is never among them.

        Args:
            chunk_id (str): The chunk ID.
            related_ids (list | None): The nodes that the chunk's relationships link, when already read; only
                the mentioned nodes are read then.

        Returns:
            list: The distinct non-null node IDs.

        Raises:
            ValueError: If the lookup fails.
        """
        try:
            # The chunk node is found through the unique index on the ids of `__Node__`, and each relationship
            # is read once, in its own direction.
            linked_query = (
                "\n"
                "            MATCH (:__Node__ {id: $chunk_id})-[:MENTIONS]->(n:__Node__)\n"
                "            WHERE n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL\n"
                "            RETURN n.id AS id\n"
                "            "
            )
            if related_ids is None:
                linked_query += (
                    "UNION\n"
                    "            MATCH (a)-[r]->(b)\n"
                    "            WHERE r.triplet_source_id = $chunk_id\n"
                    "            UNWIND [a, b] AS n\n"
                    "            WITH n\n"
                    "            WHERE n:__Node__ AND n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL\n"
                    "            RETURN n.id AS id\n"
                    "            "
                )
            result = self.query(linked_query, param_map={"chunk_id": chunk_id})
            node_ids = [row["id"] for row in result if "id" in row]
            for node_id in related_ids or []:
                if node_id not in node_ids:
                    node_ids.append(node_id)
            return node_ids
        except Exception as e:
            raise ValueError(f"Error during lookup of linked nodes (Chunk ID: {chunk_id}): {e}") from e

    def _delete_orphaned_nodes(self, chunk_id: str, node_ids: list) -> None:
        """Delete those of the given nodes that are left without any relationship.

        A node that still has a relationship, or gains one while the statement runs, is never deleted: the
        statement deletes without detaching. Nor is a node that LlamaIndex did not write or that carries no
        triplet source ID, such as one the host wrote that happens to share an ID with one of them.

        Args:
            chunk_id (str): The chunk ID whose cascade left the nodes.
            node_ids (list): The IDs of the nodes the chunk was linked to.

        Raises:
            ValueError: If the deletion fails.
        """
        try:
            orphan_query = (
                "\n"
                "            MATCH (n:__Node__)\n"
                "            WHERE n.id IN $ids AND n.triplet_source_id IS NOT NULL AND NOT (n)--()\n"
                "            DELETE n\n"
                "            "
            )
            self.query(orphan_query, param_map={"ids": node_ids})
        except Exception as e:
            raise ValueError(f"Error during deletion of orphaned nodes (Chunk ID: {chunk_id}): {e}") from e

    def _propagate_triplet_source_ids(self, chunk_id: str) -> None:
        """Propagate triplet source IDs to nodes and relationships connected to the given chunk.

        Args:
            chunk_id (str): The chunk ID.

        Raises:
            ValueError: If either update fails; the relationships are not updated when the nodes' update fails.
        """
        try:
            self._update_triplet_source_id_for_nodes(chunk_id)
            self._update_triplet_source_id_for_relationships(chunk_id)
        except Exception as e:
            raise ValueError(f"Error during propagation of triplet source IDs (Chunk ID: {chunk_id}): {e}") from e

    def _update_triplet_source_id_for_nodes(self, chunk_id: str) -> None:
        """Update triplet_source_id for nodes that were connected to the given chunk.

        Each node that names the chunk takes the smallest other triplet source ID found within two hops; a node
        with no such neighbour keeps its value.

        Args:
            chunk_id (str): The chunk ID.
        """
        subquery = (
            "\n"
            "        MATCH (n)-[*1..2]-(m)\n"
            "        WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id\n"
            "        RETURN m.triplet_source_id AS new_id\n"
            "        ORDER BY m.triplet_source_id\n"
            "        LIMIT 1\n"
            "        "
        )
        query = self._generate_query("n", "(n)", subquery)
        self.query(query, param_map={"chunk_id": chunk_id})

    def _update_triplet_source_id_for_relationships(self, chunk_id: str) -> None:
        """Update triplet_source_id for relationships that were connected to the given chunk.

        Each relationship that names the chunk takes the smaller other triplet source ID of its two end nodes;
        a relationship with no such end node keeps its value.

        Args:
            chunk_id (str): The chunk ID.
        """
        subquery = (
            "\n"
            "        MATCH ()-[r]-(m)\n"
            "        WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id\n"
            "        RETURN m.triplet_source_id AS new_id\n"
            "        ORDER BY m.triplet_source_id\n"
            "        LIMIT 1\n"
            "        "
        )
        query = self._generate_query("r", "()-[r]-()", subquery)
        self.query(query, param_map={"chunk_id": chunk_id})

    def _generate_query(self, entity: str, match_statement: str, subquery: str) -> str:
        """Generate the appropriate query string based on the entity type and chunk ID.

        Servers that know the variable scope clause get `CALL (x) { ... }`; older ones get the same statement
        with an importing `WITH` inside `CALL { ... }`.

        Args:
            entity (str): The entity type.
            match_statement (str): The match statement to be used in the main query.
            subquery (str): The subquery to be used in the main query.

        Returns:
            str: The generated query string.
        """
        if self._should_use_variable_scope_clause():
            return (
                f"\n            MATCH {match_statement}"
                f"\n            WHERE {entity}.triplet_source_id = $chunk_id"
                f"\n            CALL ({entity}) {{"
                f"\n              {subquery}"
                f"\n            }}"
                f"\n            SET {entity}.triplet_source_id = new_id"
                "\n            "
            )
        return (
            f"\n        MATCH {match_statement}"
            f"\n        WHERE {entity}.triplet_source_id = $chunk_id"
            "\n        CALL {"
            f"\n            WITH {entity}"
            f"\n            {subquery}"
            "\n        }"
            f"\n        SET {entity}.triplet_source_id = new_id"
            "\n        "
        )

    def _should_use_variable_scope_clause(self) -> bool:
        """Check if the Neo4j version supports the use of variable scope clause.

        The clause `CALL (x) { ... }` is available from server version 5.23.0 on.

        Returns:
            bool: True if the server version is 5.23.0 or later, False otherwise.
        """
        return self.neo4j_version_tuple >= (5, 23, 0)


def _run_on_a_loop_of_its_own(coroutine: Any) -> Any:
    """Run a coroutine to its end on a new event loop, which is then closed; no thread's current loop changes."""
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


def _deleted_while_read(error: neo4j.exceptions.ClientError) -> bool:
    """Whether a procedure of the schema read, such as `apoc.meta.data`, failed because a node or relationship was
    deleted while it ran: the server then reports the entity it could not load."""
    message = error.message or ""
    return error.code == "Neo.ClientError.Procedure.ProcedureCallFailed" and (
        "Unable to load NODE " in message or "Unable to load RELATIONSHIP " in message
    )


def _json_texts(document_id: Any) -> list:
    """The ways a JSON text writes the document ID: with characters beyond ASCII as they are, as LlamaIndex writes a
    chunk node's content, and escaped, as the standard library writes it by default. None for a missing ID, which
    names no document, or one that JSON cannot write."""
    if document_id is None:
        return []
    try:
        return list(dict.fromkeys([json.dumps(document_id, ensure_ascii=False), json.dumps(document_id)]))
    except (TypeError, ValueError):
        return []


def _metadata_document_id(node_content: Any) -> Any:
    """The `document_id` of the metadata in a chunk node's `_node_content`, or None when there is none."""
    try:
        metadata = json.loads(node_content).get("metadata")
        return metadata.get("document_id") if isinstance(metadata, dict) else None
    except (TypeError, ValueError, AttributeError):
        return None
