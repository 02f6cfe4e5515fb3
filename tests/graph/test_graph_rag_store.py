"""LlamaIndexNeo4jGraphRAGDataStore against a real Neo4j server: statements, both subquery forms, cascade."""

import asyncio
import gc
import json
import warnings

import pytest

from tests.graph.test_version_rule import _expected
from tests.support.env import required_env
from tovu_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import LlamaIndexNeo4jGraphRAGDataStore


def _statement(*lines):
    """A fixed statement: a leading line feed, the lines indented by 12, then a last line of 12 blanks."""
    return "\n" + "".join(" " * 12 + line + "\n" for line in lines) + " " * 12


DOCUMENT = _statement(
    "MATCH (n)",
    "WHERE n.document_id = $document_id",
    "RETURN DISTINCT n.triplet_source_id AS triplet_source_id",
)
MENTIONED = _statement(
    "MATCH (startNode {id: $chunk_id})-[:MENTIONS]->(mentionedNode)",
    "WHERE NOT EXISTS {",
    "    MATCH (mentionedNode)-[r]->()",
    "    WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id",
    "} AND NOT EXISTS {",
    "    MATCH ()-[r]->(mentionedNode)",
    "    WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id",
    "}",
    "RETURN mentionedNode.id AS id",
)
RELATIONSHIPS = _statement("MATCH ()-[r]->()", "WHERE r.triplet_source_id = $chunk_id", "DELETE r")
PRUNE = _statement("MATCH (c:Chunk)", "WHERE NOT (c)--()", "DELETE c")
# The chunk ids a document's relationships name, with the nodes these relationships link, and those of its chunk
# nodes, read after the document statement.
DOCUMENT_RELATIONSHIPS = _statement(
    "MATCH (c:Chunk)",
    "WHERE c.document_id = $document_id",
    "OR any(text IN $document_id_texts WHERE c._node_content CONTAINS text)",
    "WITH c, [(c)-[:MENTIONS]->(n:__Node__)",
    "WHERE c:__Node__ AND n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL",
    "| n.id] AS mentioned",
    "UNWIND CASE WHEN mentioned = [] THEN [null] ELSE mentioned END AS linked",
    "RETURN c.id AS own, c:__Node__ AS written, null AS triplet_source_id, linked,",
    "CASE WHEN c.document_id = $document_id THEN null ELSE c._node_content END",
    "AS node_content",
    "UNION ALL",
    "MATCH (a)-[r]->(b)",
    "WHERE r.document_id = $document_id",
    "RETURN null AS own, null AS written, r.triplet_source_id AS triplet_source_id,",
    "[n IN [a, b] WHERE n:__Node__ AND n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL",
    "| n.id] AS linked, null AS node_content",
)


def _further(document_id):
    """The parameters of the lookup of further chunk ids: the id, and the id as a JSON text."""
    return {"document_id": document_id, "document_id_texts": [f'"{document_id}"']}


# Of the chunk ids found, those whose chunk node belongs to another document, read before any cascade.
OTHERS = _statement(
    "MATCH (c:__Node__)",
    "WHERE c.id IN $chunk_ids",
    "WITH c",
    "WHERE c:Chunk AND c.document_id <> $document_id",
    "RETURN c.id AS id, c._node_content AS node_content",
)
# The nodes a chunk mentions, read first in its cascade; with those its relationships link, those a cascade
# leaves without any relationship go after its chunk.
LINKED = _statement(
    "MATCH (:__Node__ {id: $chunk_id})-[:MENTIONS]->(n:__Node__)",
    "WHERE n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL",
    "RETURN n.id AS id",
)
# The same, with the nodes its relationships link, for a chunk that no relationship of the document names.
LINKED_ALONE = LINKED + (
    "UNION\n"
    + "".join(
        " " * 12 + line + "\n"
        for line in [
            "MATCH (a)-[r]->(b)",
            "WHERE r.triplet_source_id = $chunk_id",
            "UNWIND [a, b] AS n",
            "WITH n",
            "WHERE n:__Node__ AND n.id IS NOT NULL AND n.triplet_source_id IS NOT NULL",
            "RETURN n.id AS id",
        ]
    )
    + " " * 12
)
ORPHANS = _statement(
    "MATCH (n:__Node__)", "WHERE n.id IN $ids AND n.triplet_source_id IS NOT NULL AND NOT (n)--()", "DELETE n"
)
# What the LlamaIndex store's own `delete` sends for `ids` and for `properties={"id": ...}`.
DELETE_IDS = "MATCH (n) WHERE n.id IN $ids DETACH DELETE n"
DELETE_BY_ID = "MATCH (e) WHERE e.`id` = $property_0 DETACH DELETE e"


class _InjectedFailure(Exception):
    pass


class _RecordingDriver:
    """Passes every call to the real driver, notes each statement, and can fail a chosen one.

    A failing statement raises what `failure` returns. `before`, when set, is called with each statement's text
    just before the statement goes to the server.
    """

    def __init__(self, driver):
        self._driver = driver
        self.sent = []
        self.fail_when = None
        self.failure = lambda: _InjectedFailure("injected failure")
        self.before = None

    def execute_query(self, query, **kwargs):
        self.sent.append((query.text, kwargs.get("parameters_")))
        if self.fail_when and self.fail_when(query.text, self.sent):
            raise self.failure()
        if self.before:
            self.before(query.text)
        return self._driver.execute_query(query, **kwargs)

    def __getattr__(self, name):
        return getattr(self._driver, name)


@pytest.fixture(params=["variable scope", "importing"])
def store(request):
    store = LlamaIndexNeo4jGraphRAGDataStore(
        username=required_env("TOVU_TEST_NEO4J_USER"),
        password=required_env("TOVU_TEST_NEO4J_PASSWORD"),
        url=required_env("TOVU_TEST_NEO4J_URI"),
    )
    assert store.neo4j_version_tuple >= (5, 23, 0), "the test server must accept both forms"
    if request.param == "importing":
        store.neo4j_version_tuple = (5, 22, 0)
    store.query("MATCH (n) DETACH DELETE n")
    store._driver = _RecordingDriver(store._driver)
    yield store
    store.close()


def _reassignment(store, entity):
    match = "(n)" if entity == "n" else "()-[r]-()"
    return _expected(entity, match, store._should_use_variable_scope_clause())


def _cascade(store, chunk, mentioned_ids, linked_ids, linked=None):
    """The statements one chunk's cascade sends, in order (an empty `ids` list sends nothing). `linked` is the
    lookup of linked nodes it sends first, if any: none for a missing chunk id or when the document's lookups read
    them all."""
    by_ids = [(DELETE_IDS, {"ids": mentioned_ids})] if mentioned_ids else []
    orphans = [(ORPHANS, {"ids": linked_ids})] if linked_ids else []
    return [
        *([(linked, {"chunk_id": chunk})] if linked else []),
        (MENTIONED, {"chunk_id": chunk}),
        *by_ids,
        (RELATIONSHIPS, {"chunk_id": chunk}),
        (DELETE_BY_ID, {"property_0": chunk}),
        *orphans,
        (PRUNE, {}),
        (_reassignment(store, "n"), {"chunk_id": chunk}),
        (_reassignment(store, "r"), {"chunk_id": chunk}),
    ]


# Two documents and a stray chunk. Chunk c1 mentions alice and bob; alice is linked to bob only by c1's
# relationship, bob also by c3's. Chunk c2 mentions dave only. Document doc-2 has chunk c3. Chunk c4 of doc-1
# has no node left and no entity names it: only its fact between bob and carol does.
GRAPH = """
CREATE (c1:__Node__:Chunk {id: 'c1', document_id: 'doc-1', triplet_source_id: 'c1'}),
       (c2:__Node__:Chunk {id: 'c2', document_id: 'doc-1', triplet_source_id: 'c2'}),
       (c3:__Node__:Chunk {id: 'c3', document_id: 'doc-2', triplet_source_id: 'c3'}),
       (:__Node__:Chunk {id: 'stray', document_id: 'doc-3'}),
       (alice:__Node__:Entity {id: 'alice', triplet_source_id: 'c1'}),
       (bob:__Node__:Entity {id: 'bob', triplet_source_id: 'c1'}),
       (carol:__Node__:Entity {id: 'carol', triplet_source_id: 'c3'}),
       (dave:__Node__:Entity {id: 'dave', triplet_source_id: 'c2'}),
       (c1)-[:MENTIONS]->(alice), (c1)-[:MENTIONS]->(bob),
       (c2)-[:MENTIONS]->(dave),
       (c3)-[:MENTIONS]->(bob), (c3)-[:MENTIONS]->(carol),
       (alice)-[:WORKS_WITH {triplet_source_id: 'c1', document_id: 'doc-1'}]->(bob),
       (bob)-[:KNOWS {triplet_source_id: 'c3'}]->(carol),
       (bob)-[:ADVISES {triplet_source_id: 'c4', document_id: 'doc-1'}]->(carol)
"""


def _seed(store, cypher):
    store.query(cypher)
    store._driver.sent.clear()


def _nodes(store):
    rows = store.query("MATCH (n) RETURN n.id AS id, n.triplet_source_id AS source ORDER BY id")
    return {row["id"]: row["source"] for row in rows}


def _relationships(store):
    rows = store.query(
        "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS type, b.id AS b, r.triplet_source_id AS source "
        "ORDER BY a, type, b"
    )
    return [(row["a"], row["type"], row["b"], row["source"]) for row in rows]


def _sent(store):
    """The statements sent so far, with the node ids of each orphan deletion sorted (UNION keeps no order)."""
    sent = store._driver.sent
    return [(text, {"ids": sorted(params["ids"])} if text == ORPHANS else params) for text, params in sent]


def test_delete_by_document_id_removes_what_the_document_contributed(store):
    _seed(store, GRAPH)
    assert store.delete_by_document_id("doc-1", unused="ignored") is None
    sent = _sent(store)

    # bob is kept by c3's relationship and takes c3 as its source; alice, dave, c1, c2 and the stray chunk go,
    # and so does c4's fact, though bob and carol stay.
    assert _nodes(store) == {"bob": "c3", "c3": "c3", "carol": "c3"}
    assert _relationships(store) == [
        ("bob", "KNOWS", "carol", "c3"),
        ("c3", "MENTIONS", "bob", None),
        ("c3", "MENTIONS", "carol", None),
    ]

    # Each chunk runs its whole cascade, LlamaIndex's deletes included, before the next one starts: first the
    # chunks the document's nodes name, then those only its relationships name; c1, named by both, runs once.
    chunks = [params["chunk_id"] for text, params in sent if text == MENTIONED]
    assert sorted(chunks[:2]) == ["c1", "c2"] and chunks[2:] == ["c4"]
    mentioned = {"c1": ["alice"], "c2": ["dave"], "c4": []}
    linked = {"c1": ["alice", "bob"], "c2": ["dave"], "c4": ["bob", "carol"]}
    expected = [
        (DOCUMENT, {"document_id": "doc-1"}),
        (DOCUMENT_RELATIONSHIPS, _further("doc-1")),
        # c1 and c2 are chunk nodes of doc-1: only c4 may be another document's.
        (OTHERS, {"chunk_ids": ["c4"], "document_id": "doc-1"}),
    ]
    for chunk in chunks:
        # The lookup read what c1 mentions and what its facts link. No relationship of doc-1 names c2: its cascade
        # reads what its relationships link itself. No chunk node of doc-1 is c4: its cascade reads what it mentions.
        lookup = {"c1": None, "c2": LINKED_ALONE, "c4": LINKED}[chunk]
        expected += _cascade(store, chunk, mentioned[chunk], linked[chunk], lookup)
    assert sent == expected


def test_entity_mentioned_elsewhere_but_linked_only_by_the_chunk_goes_with_it(store):
    store.query(
        "CREATE (c1:__Node__:Chunk {id: 'c1', document_id: 'doc-1', triplet_source_id: 'c1'}),"
        "       (c2:__Node__:Chunk {id: 'c2', document_id: 'doc-2', triplet_source_id: 'c2'}),"
        "       (x:__Node__:Entity {id: 'x', triplet_source_id: 'c1'}),"
        "       (y:__Node__:Entity {id: 'y', triplet_source_id: 'c1'}),"
        "       (c1)-[:MENTIONS]->(x), (c2)-[:MENTIONS]->(x), (c1)-[:MENTIONS]->(y),"
        "       (x)-[:LIKES {triplet_source_id: 'c1'}]->(y),"
        "       (y)-[:UNSOURCED]->(:__Node__:Entity {id: 'z'})"
    )
    store.delete_by_document_id("doc-1")
    # x had only c1's relationship besides mentions; y's other relationship carries no source, which does not
    # keep it either. c2 then holds no relationship and is pruned.
    assert _nodes(store) == {"z": None}


def test_unknown_document_touches_nothing(store):
    # A relationship without a source names no chunk, whatever document it carries.
    _seed(
        store, "CREATE (:__Node__:Chunk {id: 'stray'}), ({id: 'a'})-[:R {document_id: 'no-such-document'}]->({id: 'b'})"
    )
    store.delete_by_document_id("no-such-document")
    assert store._driver.sent == [
        (DOCUMENT, {"document_id": "no-such-document"}),
        (DOCUMENT_RELATIONSHIPS, _further("no-such-document")),
    ]
    assert _nodes(store) == {"a": None, "b": None, "stray": None}


def test_chunk_node_of_the_document_is_found_though_nothing_names_it_as_a_source(store):
    # c5 carries doc-5 but no source, mentions e and states nothing: e and its fact belong to c6 of doc-6.
    _seed(
        store,
        "CREATE (:__Node__:Chunk {id: 'c5', document_id: 'doc-5'})"
        "       -[:MENTIONS]->(e {id: 'e', triplet_source_id: 'c6'}),"
        "       (e)-[:K {triplet_source_id: 'c6', document_id: 'doc-6'}]->(f {id: 'f', triplet_source_id: 'c6'})",
    )
    store.delete_by_document_id("doc-5")
    assert _nodes(store) == {"e": "c6", "f": "c6"}
    assert _relationships(store) == [("e", "K", "f", "c6")]


@pytest.mark.parametrize("chunks", [127, 128, 300])
def test_a_document_of_many_chunk_nodes_is_deleted_whole(store, chunks):
    # LlamaIndex's store leaves out of a row any list of 128 values or more: the chunk ids come as rows.
    store.query(
        "UNWIND range(1, $chunks) AS number "
        "CREATE (:__Node__:Chunk {id: 'k' + number, document_id: 'big'})"
        "       -[:MENTIONS]->(:__Node__:Entity {id: 'e' + number, triplet_source_id: 'k' + number})",
        param_map={"chunks": chunks},
    )
    store.delete_by_document_id("big")
    assert _nodes(store) == {}


def test_document_node_without_source_runs_a_cascade_for_none(store):
    _seed(store, "CREATE (:__Node__:Entity {id: 'loose', document_id: 'doc-1'}), (:__Node__:Chunk {id: 'stray'})")
    store.delete_by_document_id("doc-1")
    lookups = [
        (DOCUMENT, {"document_id": "doc-1"}),
        (DOCUMENT_RELATIONSHIPS, _further("doc-1")),
    ]
    assert store._driver.sent == [*lookups, *_cascade(store, None, [], [])]
    # Nothing matches a missing chunk id; only the stray chunk is pruned.
    assert _nodes(store) == {"loose": None}


@pytest.mark.parametrize(
    ("chunk_node", "passed_over"),
    [
        pytest.param(":__Node__:Chunk {id: 'k2', document_id: 'doc-2'}", True, id="another document's chunk"),
        pytest.param(
            ":__Node__:Chunk {id: 'k2', document_id: 'file-1', _node_content: $content}",
            False,
            id="its own chunk under another id_",
        ),
        pytest.param(":__Node__:Chunk {id: 'k2', document_id: 'file-2', _node_content: 'x'}", True, id="unreadable"),
        pytest.param(":__Node__:Chunk {id: 'k2'}", False, id="a chunk node without document"),
        pytest.param(":Chunk {id: 'k2', document_id: 'doc-2'}", False, id="a chunk node LlamaIndex did not write"),
    ],
)
def test_a_chunk_of_another_document_is_passed_over(store, chunk_node, passed_over):
    # e kept doc-1's id when an earlier deletion handed it k2 as its source; k2 mentions f and states e-K->f.
    store.query(
        f"CREATE (k2{chunk_node})-[:MENTIONS]->(f:__Node__ {{id: 'f', triplet_source_id: 'k2'}}),"
        "       (:__Node__ {id: 'e', document_id: 'doc-1', triplet_source_id: 'k2'})"
        "       -[:K {triplet_source_id: 'k2', document_id: 'doc-2'}]->(f)",
        param_map={"content": '{"id_": "k2", "metadata": {"document_id": "doc-1", "page": 3}}'},
    )
    graph = (_nodes(store), _relationships(store))
    store._driver.sent.clear()
    store.delete_by_document_id("doc-1")
    if passed_over:
        assert [text for text, _ in store._driver.sent] == [DOCUMENT, DOCUMENT_RELATIONSHIPS, OTHERS]
        assert (_nodes(store), _relationships(store)) == graph
    else:
        assert _nodes(store) == {}


def _content(metadata, **dumps):
    """A chunk node's content as LlamaIndex writes it (JSON, the text left out), with the Document's metadata."""
    return json.dumps({"id_": "k1", "text": "", "metadata": metadata, "relationships": {}}, **dumps)


@pytest.mark.parametrize(
    ("document_id", "content", "found"),
    [
        pytest.param("doc-1", _content({"document_id": "doc-1", "page": 3}, ensure_ascii=False), True, id="its own"),
        pytest.param("doc-1", _content({"document_id": "doc-1"}, separators=(",", ":")), True, id="without blanks"),
        pytest.param("Dok-1 été", _content({"document_id": "Dok-1 été"}, ensure_ascii=False), True, id="non-ASCII"),
        pytest.param("Dok-1 été", _content({"document_id": "Dok-1 été"}), True, id="non-ASCII, escaped"),
        pytest.param("doc-1", _content({"document_id": "doc-1-2"}), False, id="an id that begins with it"),
        pytest.param("doc-1", _content({"document_id": 'x"doc-1'}), False, id="an id that ends with it"),
        pytest.param("doc-1", _content({"document_id": "doc-2", "title": "doc-1"}), False, id="another key"),
        pytest.param("doc-1", _content({"document_id": "doc-2", "related": ["doc-1"]}), False, id="in a list"),
        pytest.param("doc-1", _content({"first": {"document_id": "doc-1"}}), False, id="in a nested mapping"),
        pytest.param("doc-1", '{"metadata": {"document_id": "doc-1"', False, id="unreadable"),
        pytest.param("doc-1", ['{"metadata": {"document_id": "doc-1"}}'], False, id="no text"),
    ],
)
def test_a_chunk_node_is_found_by_the_document_id_of_its_metadata(store, document_id, content, found):
    # The chunk node carries the id_ that LlamaIndex chose; its entities and fact carry another document's id.
    store.query(
        "CREATE (k:__Node__:Chunk {id: 'k1', document_id: 'generated-1', _node_content: $content})"
        "       -[:MENTIONS]->(e:__Node__ {id: 'e', document_id: 'other', triplet_source_id: 'k1'}),"
        "       (e)-[:K {triplet_source_id: 'k1', document_id: 'other'}]"
        "       ->(:__Node__ {id: 'f', triplet_source_id: 'k1'})",
        param_map={"content": content},
    )
    graph = _nodes(store)
    store.delete_by_document_id(document_id)
    assert _nodes(store) == ({} if found else graph)


# Chunk c1 of doc-1 mentions x and states x-R->y and v-T->u; y, u and v came from an earlier chunk c0 and nothing
# mentions them. x also states x-S->w, and c2 mentions w. v has a fact of c9 as well. The host wrote the nodes
# without a source: lonely with no relationship, pair with one that names no source, host with c1's fact x-H->host
# as its only relationship, and a setting whose id is u's. c1's facts carry doc-1, as ingestion writes them.
ORPHANED = """
CREATE (c1:__Node__:Chunk {id: 'c1', document_id: 'doc-1'}), (c2:__Node__:Chunk {id: 'c2', document_id: 'doc-2'}),
       (x:__Node__ {id: 'x', triplet_source_id: 'c1'}), (y:__Node__ {id: 'y', triplet_source_id: 'c0'}),
       (w:__Node__ {id: 'w', triplet_source_id: 'c2'}), (v:__Node__ {id: 'v', triplet_source_id: 'c0'}),
       (u:__Node__ {id: 'u', triplet_source_id: 'c0'}), (t:__Node__ {id: 't', triplet_source_id: 'c9'}),
       (c1)-[:MENTIONS]->(x), (c2)-[:MENTIONS]->(w),
       (x)-[:R {triplet_source_id: 'c1', document_id: 'doc-1'}]->(y),
       (x)-[:S {triplet_source_id: 'c1', document_id: 'doc-1'}]->(w),
       (v)-[:T {triplet_source_id: 'c1', document_id: 'doc-1'}]->(u), (v)-[:U {triplet_source_id: 'c9'}]->(t),
       (x)-[:H {triplet_source_id: 'c1', document_id: 'doc-1'}]->(:Host {id: 'host'}), (:Setting {id: 'u'}),
       ({id: 'lonely'}), ({id: 'pair'})-[:OWN]->({id: 'pair-end'})
"""


@pytest.mark.parametrize("through_document", [True, False], ids=["document", "chunk cascade alone"])
def test_nodes_a_cascade_leaves_without_any_relationship_go_with_it(store, through_document):
    _seed(store, ORPHANED)
    if through_document:
        store.delete_by_document_id("doc-1")
    else:
        # Called alone, the cascade reads for itself the nodes that the chunk's relationships link.
        store._delete_by_chunk_id("c1")
    # x goes as a mentioned node; y and u lose their only relationship. w keeps c2's mention, v and t keep c9's
    # fact. The host's nodes stay: host though it lost its only relationship, the setting though its id is u's.
    assert _nodes(store) == {
        "c2": None, "host": None, "lonely": None, "pair": None, "pair-end": None, "t": "c9", "u": None,
        "v": "c0", "w": "c2",
    }
    assert _relationships(store) == [
        ("c2", "MENTIONS", "w", None),
        ("pair", "OWN", "pair-end", None),
        ("v", "U", "t", "c9"),
    ]
    assert [params for text, params in _sent(store) if text == ORPHANS] == [{"ids": ["u", "v", "w", "x", "y"]}]


def test_a_node_that_gains_a_relationship_during_the_cascade_stays(store):
    _seed(store, ORPHANED)

    def link_y(text):
        # Another writer links y after the cascade read its linked nodes and deleted y's last relationship.
        if text == ORPHANS:
            store._driver._driver.execute_query("MATCH (y {id: 'y'}), (t {id: 't'}) CREATE (y)-[:NEW]->(t)")

    store._driver.before = link_y
    store.delete_by_document_id("doc-1")
    # y stays, u goes; the setting that shares u's id stays.
    assert store.query("MATCH (n) WHERE n.id IN ['y', 'u'] RETURN n.id AS id, labels(n) AS labels ORDER BY id") == [
        {"id": "u", "labels": ["Setting"]},
        {"id": "y", "labels": ["__Node__"]},
    ]
    assert ("y", "NEW", "t", None) in _relationships(store)


@pytest.mark.parametrize("where", ["no event loop", "a thread's event loop set", "a running event loop"])
def test_close_closes_both_drivers(where):
    store = LlamaIndexNeo4jGraphRAGDataStore(
        username=required_env("TOVU_TEST_NEO4J_USER"),
        password=required_env("TOVU_TEST_NEO4J_PASSWORD"),
        url=required_env("TOVU_TEST_NEO4J_URI"),
    )
    drivers = [store._driver, store._async_driver]
    if where == "a running event loop":

        async def close_while_running():
            # The asynchronous driver holds a connection of this loop when the store is closed.
            assert (await store._async_driver.execute_query("RETURN 1 AS one")).records[0]["one"] == 1
            store.close()
            await asyncio.sleep(0)

        asyncio.run(close_while_running())
    elif where == "a thread's event loop set":
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            store.close()
            assert asyncio.get_event_loop() is loop  # the thread's loop is left as it was
        finally:
            asyncio.set_event_loop(None)
            loop.close()
    else:
        store.close()
    assert [driver._closed for driver in drivers] == [True, True]
    store.close()  # closing again does nothing
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del store, drivers
        gc.collect()
    assert [str(warning.message) for warning in caught if warning.category is ResourceWarning] == []


def test_propagation_in_both_forms(store):
    _seed(
        store,
        "CREATE (x {id: 'x', triplet_source_id: 'gone'})-[:R {triplet_source_id: 'gone'}]->"
        "       (y {id: 'y', triplet_source_id: 'b'})-[:S]->(z {id: 'z', triplet_source_id: 'a'}),"
        "       (w {id: 'w', triplet_source_id: 'gone'}),"
        "       (p {id: 'p', triplet_source_id: 'gone'})-[:Q {triplet_source_id: 'gone'}]->(q {id: 'q'})"
    )
    store._propagate_triplet_source_ids("gone")
    forms = [text for text, _ in store._driver.sent]
    # x reaches y ('b') in one hop and z ('a') in two: it takes 'a'. R then takes the smaller of its ends.
    assert _nodes(store) == {"p": "gone", "q": None, "w": "gone", "x": "a", "y": "b", "z": "a"}
    assert _relationships(store) == [("p", "Q", "q", "gone"), ("x", "R", "y", "a"), ("y", "S", "z", None)]
    assert len(forms) == 2
    if store._should_use_variable_scope_clause():
        assert "CALL (n) {" in forms[0] and "CALL (r) {" in forms[1]
    else:
        assert "WITH n" in forms[0] and "WITH r" in forms[1]


def _wrapped(message_chain, error):
    """Check that `error` nests `message_chain`, each level's cause being the next one."""
    for level, prefix in enumerate(message_chain):
        assert str(error).startswith(prefix), (level, str(error))
        if level < len(message_chain) - 1:
            assert isinstance(error, ValueError)
            error = error.__cause__
    assert isinstance(error, _InjectedFailure)


def test_failure_in_second_cascade_keeps_the_first_and_nests_messages(store):
    _seed(
        store,
        "CREATE (:Chunk {id: 'k1', document_id: 'd', triplet_source_id: 'k1'})-[:MENTIONS]->(:Entity {id: 'e1'}),"
        "       (:Chunk {id: 'k2', document_id: 'd', triplet_source_id: 'k2'})-[:MENTIONS]->(:Entity {id: 'e2'}),"
        "       (:Chunk {id: 'k3', document_id: 'd', triplet_source_id: 'k3'})-[:MENTIONS]->(:Entity {id: 'e3'})"
    )
    store._driver.fail_when = lambda text, sent: text == RELATIONSHIPS and [t for t, _ in sent].count(text) == 2
    with pytest.raises(ValueError) as raised:
        store.delete_by_document_id("d")
    order = [params["chunk_id"] for text, params in store._driver.sent if text == MENTIONED]
    assert store._driver.sent[-1] == (RELATIONSHIPS, {"chunk_id": order[-1]})
    first, second = order
    _wrapped(
        [
            f"Error during deletion by document ID: d: Error during cascade deletion (Chunk ID: {second}): "
            f"Error during deletion of relationships (Chunk ID: {second}): injected failure",
            f"Error during cascade deletion (Chunk ID: {second}): Error during deletion of relationships",
            f"Error during deletion of relationships (Chunk ID: {second}): injected failure",
            "injected failure",
        ],
        raised.value,
    )
    remaining = set(_nodes(store))
    first_entity, second_entity = "e" + first[1], "e" + second[1]
    third = ({"k1", "k2", "k3"} - {first, second}).pop()
    assert first not in remaining and first_entity not in remaining
    assert {second, third, "e" + third[1]} <= remaining
    assert second_entity not in remaining  # its mentioned nodes went before the failing step


@pytest.mark.parametrize(
    ("failing", "chain"),
    [
        (DOCUMENT, ["Error during deletion by document ID: d: injected failure", "injected failure"]),
        (
            DOCUMENT_RELATIONSHIPS,
            [
                "Error during deletion by document ID: d: "
                "Error during lookup of chunk IDs (Document ID: d): injected failure",
                "Error during lookup of chunk IDs (Document ID: d): injected failure",
                "injected failure",
            ],
        ),
        (
            OTHERS,
            [
                "Error during deletion by document ID: d: "
                "Error during lookup of other documents' chunks (Document ID: d): injected failure",
                "Error during lookup of other documents' chunks (Document ID: d): injected failure",
                "injected failure",
            ],
        ),
        (
            LINKED_ALONE,
            [
                "Error during deletion by document ID: d: Error during cascade deletion (Chunk ID: k1): "
                "Error during lookup of linked nodes (Chunk ID: k1): injected failure",
                "Error during cascade deletion (Chunk ID: k1): ",
                "Error during lookup of linked nodes (Chunk ID: k1): injected failure",
                "injected failure",
            ],
        ),
        (
            ORPHANS,
            [
                "Error during deletion by document ID: d: Error during cascade deletion (Chunk ID: k1): "
                "Error during deletion of orphaned nodes (Chunk ID: k1): injected failure",
                "Error during cascade deletion (Chunk ID: k1): ",
                "Error during deletion of orphaned nodes (Chunk ID: k1): injected failure",
                "injected failure",
            ],
        ),
        (
            PRUNE,
            [
                "Error during deletion by document ID: d: Error during cascade deletion (Chunk ID: k1): "
                "Error during pruning of orphaned chunks: injected failure",
                "Error during cascade deletion (Chunk ID: k1): ",
                "Error during pruning of orphaned chunks: injected failure",
                "injected failure",
            ],
        ),
        (
            "node reassignment",
            [
                "Error during deletion by document ID: d: Error during cascade deletion (Chunk ID: k1): "
                "Error during propagation of triplet source IDs (Chunk ID: k1): injected failure",
                "Error during cascade deletion (Chunk ID: k1): ",
                "Error during propagation of triplet source IDs (Chunk ID: k1): injected failure",
                "injected failure",
            ],
        ),
    ],
)
def test_step_failures_are_wrapped_per_level(store, failing, chain):
    _seed(
        store,
        "CREATE (:__Node__:Chunk {id: 'k1', document_id: 'd', triplet_source_id: 'k1'})"
        "-[:MENTIONS]->(:__Node__:Entity {id: 'e', triplet_source_id: 'k1'})",
    )
    if failing == OTHERS:
        # A source that no chunk node of the document has: the lookup reads whose chunk it is.
        store.query("CREATE (:__Node__ {id: 'x', document_id: 'd', triplet_source_id: 'k0'})")
    node_statement = store._generate_query("n", "(n)", "").split("CALL")[0]
    if failing == "node reassignment":
        store._driver.fail_when = lambda text, sent: text.startswith(node_statement)
    else:
        store._driver.fail_when = lambda text, sent: text == failing
    with pytest.raises(ValueError) as raised:
        store.delete_by_document_id("d")
    _wrapped(chain, raised.value)
    if failing == "node reassignment":
        # The relationship reassignment is not sent once the node reassignment failed.
        assert store._driver.sent[-1][0].startswith(node_statement)
