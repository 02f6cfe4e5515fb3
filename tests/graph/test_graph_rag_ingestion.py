"""The Neo4j graph-RAG store on graphs that LlamaIndex's own ingestion writes, against a real Neo4j server.

Documents go through a `PropertyGraphIndex` built on the store, offline: a mock LLM echoes the extraction
prompt, our parse function turns the lines "Subject -PREDICATE-> Object" of the echoed text into triplets, and a
mock embedding model embeds chunks and entities. What ingestion writes, and so what these tests run on:

- a chunk node (`Chunk`) per chunk, whose `document_id` is the Document's `id_` and which has no
  `triplet_source_id`;
- an entity node per subject and object, and a relationship per triplet, both carrying a copy of the Document's
  metadata and the chunk's id as `triplet_source_id`;
- a `MENTIONS` relationship from the chunk to each entity node it writes. Within one batch an entity that
  several chunks name keeps the last one's properties and is mentioned by each; a later insert leaves an entity
  already present as it is and adds no mention of it. A fact that several documents state keeps the properties
  of the one that stated it first (the first insert, or the first document of a batch): its `document_id` and
  its chunk as source.
"""

import json
import re
import threading

import neo4j.exceptions
import pytest
from llama_index.core import Document, PropertyGraphIndex
from llama_index.core.graph_stores.types import EntityNode, Relation
from llama_index.core.embeddings import MockEmbedding
from llama_index.core.indices.property_graph import SimpleLLMPathExtractor, VectorContextRetriever
from llama_index.core.indices.property_graph.sub_retrievers.base import DEFAULT_PREAMBLE
from llama_index.core.llms import MockLLM
from llama_index.core.node_parser import SentenceSplitter
from llama_index.graph_stores.neo4j.neo4j_property_graph import node_properties_query

from tests.graph.test_graph_rag_store import LINKED, ORPHANS, OTHERS, _InjectedFailure, _RecordingDriver
from tests.support.env import required_env
from tovu_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import (
    SCHEMA_READ_ATTEMPTS,
    LlamaIndexNeo4jGraphRAGDataStore,
)
from tovu_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore

TRIPLET_LINE = re.compile(r"^(\w+) -(\w+)-> (\w+)$", re.MULTILINE)
EMBED_DIM = 8

# Documents that share entities: doc-b names Bob and Acme as doc-a does, doc-c states one of doc-a's facts, and
# nothing can be extracted from doc-d.
TEXTS = {
    "doc-a": "Alice -KNOWS-> Bob\nAlice -WORKS_AT-> Acme",
    "doc-b": "Bob -WORKS_AT-> Acme\nBob -KNOWS-> Carol",
    "doc-c": "Alice -WORKS_AT-> Acme\nErin -LIVES_IN-> Paris",
    "doc-d": "Nothing here states a fact.",
}
# Reports whose later ones state facts between entities that earlier ones introduced: report-3 repeats
# report-1's fact, report-4 adds only a fact between Ada and Engine, and nothing can be extracted from report-5.
REPORTS = {
    "report-1": "Ada -KNOWS-> Charles",
    "report-2": "Charles -BUILT-> Engine",
    "report-3": "Ada -WROTE-> Notes\nAda -KNOWS-> Charles",
    "report-4": "Ada -STUDIED-> Engine",
    "report-5": "No fact is stated here.",
}


def _parse_triplets(response):
    return TRIPLET_LINE.findall(response)


def _document(document_id, text, metadata=None):
    """A Document whose `id_` is `document_id`, with `document_id` in its metadata unless `metadata` is given."""
    if metadata is None:
        metadata = {"document_id": document_id}
    return Document(id_=document_id, text=text, metadata=metadata)


def _documents(texts=TEXTS):
    return [_document(document_id, text) for document_id, text in texts.items()]


def _ingest(store, documents, one_by_one, parse_fn=_parse_triplets, chunk_size=None):
    """Build a property graph index on the store from the documents, one insert each or in one batch.

    With `chunk_size`, a document is split into chunks of at most that many tokens at its blank lines.
    """
    extractor = SimpleLLMPathExtractor(llm=MockLLM(), extract_prompt="{text}", parse_fn=parse_fn, num_workers=1)
    settings = {
        "llm": MockLLM(),
        "kg_extractors": [extractor],
        "embed_model": MockEmbedding(embed_dim=EMBED_DIM),
        "property_graph_store": store,
    }
    if chunk_size:
        settings["transformations"] = [
            SentenceSplitter(chunk_size=chunk_size, chunk_overlap=0, paragraph_separator="\n\n")
        ]
    if not one_by_one:
        return PropertyGraphIndex.from_documents(documents, **settings)
    index = PropertyGraphIndex.from_documents(documents[:1], **settings)
    for document in documents[1:]:
        index.insert(document)
    return index


@pytest.fixture
def store():
    store = LlamaIndexNeo4jGraphRAGDataStore(
        username=required_env("TOVU_TEST_NEO4J_USER"),
        password=required_env("TOVU_TEST_NEO4J_PASSWORD"),
        url=required_env("TOVU_TEST_NEO4J_URI"),
    )
    store.query("MATCH (n) DETACH DELETE n")
    # The store's constructor creates the entities' vector index, which the retriever below queries.
    store.query("CALL db.awaitIndexes(300)")
    yield store
    store.close()


def _chunk_documents(store):
    """Chunk id to document id, as LlamaIndex wrote the chunk nodes; one chunk per document here."""
    rows = store.query("MATCH (c:Chunk) RETURN c.id AS id, c.document_id AS document_id")
    chunks = {row["id"]: row["document_id"] for row in rows}
    assert len(set(chunks.values())) == len(chunks)
    return chunks


def _graph(store, chunks):
    """The graph in document terms: a chunk node reads "chunk <document>", a source reads as its chunk's document.

    Nodes map to their `document_id` and source; relationships are (start, type, end, source).
    """

    def name(node_id):
        return f"chunk {chunks[node_id]}" if node_id in chunks else node_id

    def source(chunk_id):
        return chunks.get(chunk_id, chunk_id)

    rows = store.query("MATCH (n) RETURN n.id AS id, n.document_id AS document_id, n.triplet_source_id AS source")
    nodes = {name(row["id"]): (row["document_id"], source(row["source"])) for row in rows}
    relationships = {
        (name(row["a"]), row["type"], name(row["b"]), source(row["source"]))
        for row in store.query(
            "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS type, b.id AS b, r.triplet_source_id AS source"
        )
    }
    return nodes, relationships


def _facts(triplets):
    return sorted((subject.name, relation.label, obj.name) for subject, relation, obj in triplets)


INGESTED_NODES = {
    "chunk doc-a": ("doc-a", None),
    "chunk doc-b": ("doc-b", None),
    "chunk doc-c": ("doc-c", None),
    "chunk doc-d": ("doc-d", None),
    # Bob and Acme were written by doc-a; doc-b's later insert left them as they were.
    "Alice": ("doc-a", "doc-a"),
    "Bob": ("doc-a", "doc-a"),
    "Acme": ("doc-a", "doc-a"),
    "Carol": ("doc-b", "doc-b"),
    "Erin": ("doc-c", "doc-c"),
    "Paris": ("doc-c", "doc-c"),
}
INGESTED_RELATIONSHIPS = {
    ("chunk doc-a", "MENTIONS", "Alice", None),
    ("chunk doc-a", "MENTIONS", "Bob", None),
    ("chunk doc-a", "MENTIONS", "Acme", None),
    ("chunk doc-b", "MENTIONS", "Carol", None),
    ("chunk doc-c", "MENTIONS", "Erin", None),
    ("chunk doc-c", "MENTIONS", "Paris", None),
    ("Alice", "KNOWS", "Bob", "doc-a"),
    # Stated by doc-a and doc-c: the relationship keeps doc-a's chunk as its source.
    ("Alice", "WORKS_AT", "Acme", "doc-a"),
    ("Bob", "WORKS_AT", "Acme", "doc-b"),
    ("Bob", "KNOWS", "Carol", "doc-b"),
    ("Erin", "LIVES_IN", "Paris", "doc-c"),
}


def test_deleting_a_document_ingested_one_by_one(store):
    index = _ingest(store, _documents(), one_by_one=True)
    chunks = _chunk_documents(store)
    assert _graph(store, chunks) == (INGESTED_NODES, INGESTED_RELATIONSHIPS)
    # Facts carry their document's metadata too, which the lookup reads as well.
    stated = store.query(
        "MATCH ()-[r]->() WHERE type(r) <> 'MENTIONS' RETURN r.document_id AS document_id, r.triplet_source_id AS id"
    )
    assert [row["document_id"] for row in stated] == [chunks[row["id"]] for row in stated]

    assert store.delete_by_document_id("doc-a") is None

    nodes, relationships = _graph(store, chunks)
    # doc-a's chunk, the entity only it names (Alice) and its facts are gone. Bob and Acme stay, held by doc-b's
    # facts, and take doc-b's chunk as their source while keeping doc-a as their document. doc-c loses the fact
    # it shares with doc-a; doc-d's chunk, which mentioned nothing, is pruned.
    assert nodes == {
        "chunk doc-b": ("doc-b", None),
        "chunk doc-c": ("doc-c", None),
        "Bob": ("doc-a", "doc-b"),
        "Acme": ("doc-a", "doc-b"),
        "Carol": ("doc-b", "doc-b"),
        "Erin": ("doc-c", "doc-c"),
        "Paris": ("doc-c", "doc-c"),
    }
    assert relationships == {
        ("chunk doc-b", "MENTIONS", "Carol", None),
        ("chunk doc-c", "MENTIONS", "Erin", None),
        ("chunk doc-c", "MENTIONS", "Paris", None),
        ("Bob", "WORKS_AT", "Acme", "doc-b"),
        ("Bob", "KNOWS", "Carol", "doc-b"),
        ("Erin", "LIVES_IN", "Paris", "doc-c"),
    }

    # What remains still serves LlamaIndex retrieval.
    assert _facts(store.get_triplets(entity_names=["Bob", "Erin"])) == [
        ("Bob", "KNOWS", "Carol"),
        ("Bob", "WORKS_AT", "Acme"),
        ("Erin", "LIVES_IN", "Paris"),
    ]
    vector_context = VectorContextRetriever(store, embed_model=MockEmbedding(embed_dim=EMBED_DIM), similarity_top_k=10)
    retriever = index.as_retriever(sub_retrievers=[vector_context])
    retrieved = {}
    for result in retriever.retrieve("Who works at Acme?"):
        facts, _, text = result.node.get_content().removeprefix(DEFAULT_PREAMBLE).partition("\n\n")
        document_id = chunks[result.node.node_id]
        assert text == TEXTS[document_id]
        retrieved[document_id] = set(facts.splitlines())
    # Each remaining fact comes back with the text of the chunk its subject now names as its source.
    assert retrieved == {
        "doc-b": {"Bob -> WORKS_AT -> Acme", "Bob -> KNOWS -> Carol"},
        "doc-c": {"Erin -> LIVES_IN -> Paris"},
    }


def test_a_repeated_call_leaves_the_chunk_a_kept_entity_now_names(store):
    _ingest(store, _documents(), one_by_one=True)
    chunks = _chunk_documents(store)
    store.delete_by_document_id("doc-a")
    graph = _graph(store, chunks)

    # Bob and Acme still carry doc-a as their document, and doc-b's chunk as their source since the first call:
    # that chunk is doc-b's, so the call passes over it and deletes nothing.
    assert store.delete_by_document_id("doc-a") is None
    assert _graph(store, chunks) == graph


UPDATE_TEXTS = {
    "d1": "Alice -KNOWS-> Bob\nAlice -WORKS_AT-> Acme",
    "d2": "Bob -KNOWS-> Carol\nBob -WORKS_AT-> Acme",
}


@pytest.mark.parametrize("own_id", [True, False], ids=["id_ is the document id", "id_ left to LlamaIndex"])
def test_an_update_of_a_document_leaves_the_others_whole(store, own_id):
    def document(document_id):
        metadata = {"document_id": document_id}
        if own_id:
            return Document(id_=document_id, text=UPDATE_TEXTS[document_id], metadata=metadata)
        return Document(text=UPDATE_TEXTS[document_id], metadata=metadata)

    host = _host_entities(store)
    index = _ingest(store, [document("d1"), document("d2")], one_by_one=True)
    kept = {fact for fact in _stated(store) if fact[3] != "d1"}
    assert {fact[:3] for fact in kept if fact[3] == "d2"} == {("Bob", "KNOWS", "Carol"), ("Bob", "WORKS_AT", "Acme")}

    # The update: delete d1, insert it again, delete it again. Bob and Acme, which d1 wrote, stay after the first
    # deletion with d1 as their document and d2's chunk as their source.
    store.delete_by_document_id("d1")
    assert _stated(store) == kept
    index.insert(document("d1"))
    assert kept <= _stated(store)
    store.delete_by_document_id("d1")

    assert _stated(store) == kept
    chunk_documents = store.query("MATCH (c:Chunk) RETURN c.document_id AS id, c.text AS text")
    assert [row["text"] for row in chunk_documents] == [UPDATE_TEXTS["d2"]]
    assert {"Bob", "Carol", "Acme"} <= set(_graph(store, {})[0])
    store.delete_by_document_id("d2")
    assert _graph(store, {}) == host


@pytest.mark.parametrize(
    ("texts", "steps"),
    [
        pytest.param(
            TEXTS,
            ["-doc-a", "+doc-a", "-doc-b", "-doc-a", "+doc-b", "-doc-c", "+doc-a", "-doc-b", "+doc-c", "-doc-a"],
            id="docs",
        ),
        pytest.param(
            REPORTS,
            ["-report-1", "+report-1", "-report-2", "-report-1", "+report-2", "-report-3", "-report-4", "+report-1"]
            + ["-report-2", "-report-1"],
            id="reports",
        ),
    ],
)
def test_deletions_between_insertions_take_only_the_deleted_documents_facts(store, texts, steps):
    host = _host_entities(store)
    index = _ingest(store, _documents(texts), one_by_one=True)
    present = set(texts)
    for step in steps:
        document_id = step[1:]
        before = _stated(store)
        if step.startswith("-"):
            store.delete_by_document_id(document_id)
            present.discard(document_id)
            # Every fact that carries a remaining document's id is still there, and none of the deleted one's.
            assert _stated(store) == {fact for fact in before if fact[3] != document_id}, step
        else:
            index.insert(_document(document_id, texts[document_id]))
            present.add(document_id)
            assert before <= _stated(store), step
    for document_id in present:
        store.delete_by_document_id(document_id)
    assert _graph(store, {}) == host


@pytest.mark.parametrize(
    "document_id",
    [
        pytest.param("doc-e", id="no document_id in the metadata"),
        pytest.param("file-f", id="the id_ of a Document whose metadata holds another id"),
    ],
)
def test_a_document_found_only_by_its_chunk_node_is_deleted_whole(store, document_id):
    documents = _documents()
    documents.append(_document("doc-e", "Frank -KNOWS-> Grace", metadata={}))
    documents.append(_document("file-f", "Gina -KNOWS-> Hank", metadata={"document_id": "doc-f"}))
    _ingest(store, documents, one_by_one=False)
    chunks = _chunk_documents(store)
    nodes, relationships = _graph(store, chunks)
    # The chunk nodes carry the Document's id_; the entities carry the metadata's document_id, if any.
    assert (nodes["chunk doc-e"], nodes["Frank"]) == (("doc-e", None), (None, "doc-e"))
    assert (nodes["chunk file-f"], nodes["Gina"]) == (("file-f", None), ("doc-f", "file-f"))

    assert store.delete_by_document_id(document_id) is None

    # Its chunk node names the document: the chunk, its entities and its fact go. The cascade also prunes doc-d's
    # chunk, which mentions nothing.
    gone = {name for name, (_, source) in nodes.items() if source == document_id}
    gone |= {f"chunk {document_id}", "chunk doc-d"}
    assert _graph(store, chunks) == (
        {name: value for name, value in nodes.items() if name not in gone},
        {fact for fact in relationships if not {fact[0], fact[2]} & gone},
    )


def test_an_unknown_document_is_left_alone(store):
    _ingest(store, _documents(), one_by_one=False)
    chunks = _chunk_documents(store)
    graph = _graph(store, chunks)
    assert store.delete_by_document_id("no-such-document") is None
    # No cascade runs, so not even doc-d's chunk, which mentions nothing, is pruned.
    assert _graph(store, chunks) == graph


def test_a_document_whose_entities_a_later_document_rewrote_is_found_through_its_facts(store):
    _ingest(store, _documents(), one_by_one=False)
    chunks = _chunk_documents(store)
    nodes, relationships = _graph(store, chunks)
    # In one batch the last chunk to name an entity writes its properties: no node but its chunk names doc-a,
    # while the fact doc-c repeats keeps doc-a's, the first document of the batch.
    assert [name for name, (document, _) in nodes.items() if document == "doc-a"] == ["chunk doc-a"]
    assert ("Alice", "WORKS_AT", "Acme", "doc-a") in relationships

    store.delete_by_document_id("doc-a")

    # Alice, which only doc-a's facts linked, goes although doc-c mentions her; so does doc-d's chunk (pruned).
    for name in ("chunk doc-a", "chunk doc-d", "Alice"):
        del nodes[name]
    assert _graph(store, chunks) == (
        nodes,
        {fact for fact in relationships if "chunk doc-a" not in fact and "Alice" not in fact},
    )


REPORT_NODES = {
    "chunk report-1": ("report-1", None),
    "chunk report-2": ("report-2", None),
    "chunk report-3": ("report-3", None),
    "chunk report-4": ("report-4", None),
    "chunk report-5": ("report-5", None),
    "Ada": ("report-1", "report-1"),
    "Charles": ("report-1", "report-1"),
    "Engine": ("report-2", "report-2"),
    "Notes": ("report-3", "report-3"),
}
REPORT_RELATIONSHIPS = {
    ("chunk report-1", "MENTIONS", "Ada", None),
    ("chunk report-1", "MENTIONS", "Charles", None),
    ("chunk report-2", "MENTIONS", "Engine", None),
    ("chunk report-3", "MENTIONS", "Notes", None),
    # Stated by report-1 and report-3: report-1's.
    ("Ada", "KNOWS", "Charles", "report-1"),
    ("Charles", "BUILT", "Engine", "report-2"),
    ("Ada", "WROTE", "Notes", "report-3"),
    # report-4's only trace besides its chunk node, which nothing links.
    ("Ada", "STUDIED", "Engine", "report-4"),
}


def test_a_document_that_only_adds_a_fact_between_present_entities(store):
    _ingest(store, _documents(REPORTS), one_by_one=True)
    chunks = _chunk_documents(store)
    assert _graph(store, chunks) == (REPORT_NODES, REPORT_RELATIONSHIPS)

    store.delete_by_document_id("report-4")

    # Its fact goes, though Ada and Engine stay; report-5's chunk, which mentions nothing either, is pruned.
    nodes = {name: value for name, value in REPORT_NODES.items() if name not in ("chunk report-4", "chunk report-5")}
    relationships = REPORT_RELATIONSHIPS - {("Ada", "STUDIED", "Engine", "report-4")}
    assert _graph(store, chunks) == (nodes, relationships)
    assert _facts(store.get_triplets(entity_names=["Ada"])) == [("Ada", "KNOWS", "Charles"), ("Ada", "WROTE", "Notes")]


def test_chunks_that_mention_no_entity_go_with_the_next_deletion_that_finds_anything(store):
    _ingest(store, _documents(REPORTS), one_by_one=True)
    chunks = _chunk_documents(store)

    store.delete_by_document_id("no-such-document")
    assert _graph(store, chunks) == (REPORT_NODES, REPORT_RELATIONSHIPS)

    store.delete_by_document_id("report-2")
    nodes, relationships = _graph(store, chunks)
    assert not {"chunk report-4", "chunk report-5"} & set(nodes)
    assert ("Ada", "STUDIED", "Engine", "report-4") in relationships

    # Its chunk node gone, report-4 is still found through its fact.
    store.delete_by_document_id("report-4")
    assert ("Ada", "STUDIED", "Engine", "report-4") not in _graph(store, chunks)[1]


def _stated(store):
    """The facts in the graph, each with the document_id it carries."""
    rows = store.query(
        "MATCH (a)-[r]->(b) WHERE type(r) <> 'MENTIONS' "
        "RETURN a.id AS a, type(r) AS type, b.id AS b, r.document_id AS document_id"
    )
    return {(row["a"], row["type"], row["b"], row["document_id"]) for row in rows}


def _host_entities(store):
    """Entities the host writes itself through the LlamaIndex store: two linked ones and one with no relationship."""
    store.upsert_nodes([EntityNode(name=name, label="PERSON") for name in ("Babbage", "Menabrea", "Somerville")])
    store.upsert_relations([Relation(label="CORRESPONDED_WITH", source_id="Babbage", target_id="Menabrea")])
    return _graph(store, {})


@pytest.mark.parametrize("one_by_one", [True, False], ids=["one by one", "batch"])
@pytest.mark.parametrize(
    ("texts", "order"),
    [
        pytest.param(TEXTS, ["doc-a", "doc-b", "doc-c", "doc-d"], id="docs as ingested"),
        pytest.param(TEXTS, ["doc-d", "doc-c", "doc-b", "doc-a"], id="docs reversed"),
        pytest.param(TEXTS, ["doc-c", "doc-a", "doc-d", "doc-b"], id="docs, later statement of a shared fact first"),
        pytest.param(REPORTS, list(REPORTS), id="reports as ingested"),
        pytest.param(REPORTS, list(reversed(REPORTS)), id="reports reversed"),
        pytest.param(REPORTS, ["report-4", "report-3", "report-5", "report-1", "report-2"], id="reports mixed"),
    ],
)
def test_deleting_every_document_leaves_only_what_the_host_wrote(store, texts, order, one_by_one):
    host = _host_entities(store)
    _ingest(store, _documents(texts), one_by_one=one_by_one)
    stated = _stated(store)
    deleted = set()
    for document_id in order:
        store.delete_by_document_id(document_id)
        deleted.add(document_id)
        # No fact carries a deleted document's id, and every other fact stays: a fact goes with its document only.
        assert _stated(store) == {fact for fact in stated if fact[3] not in deleted}, document_id
        left_alone = store.query("MATCH (n) WHERE NOT (n)--() RETURN n.id AS id")
        assert [row["id"] for row in left_alone] == ["Somerville"], document_id
    assert _graph(store, {}) == host


def test_nodes_the_host_wrote_stay_when_a_deleted_document_leaves_them_alone(store):
    # The host's Somerville takes part only in note-1's fact; the setting it writes later shares Engine's id.
    host = _host_entities(store)
    _ingest(store, _documents({**REPORTS, "note-1": "Ada -KNOWS-> Somerville"}), one_by_one=True)
    store.query("CREATE (:Setting {id: 'Engine', value: 42})")
    for document_id in ["note-1", "report-2", "report-4"]:
        store.delete_by_document_id(document_id)
    # The fact about Somerville went with note-1, and the entity Engine with report-4's last fact about it.
    assert ("Ada", "KNOWS", "Somerville", "note-1") not in _stated(store)
    rows = store.query("MATCH (n) WHERE n.id IN ['Somerville', 'Engine'] RETURN n.id AS id, n.value AS value")
    assert sorted((row["id"], row["value"]) for row in rows) == [("Engine", 42), ("Somerville", None)]
    assert host[0]["Somerville"] == _graph(store, {})[0]["Somerville"]


def test_a_node_the_host_wrote_goes_when_a_deleted_entity_that_shares_its_id_goes(store):
    # The mentioned-nodes step deletes by id through LlamaIndex, every node of that id with its relationships.
    store.query("CREATE (:Person {id: 'Alice'})-[:FRIEND_OF]->(:Person {id: 'Zed'})")
    _ingest(store, _documents(), one_by_one=True)
    store.delete_by_document_id("doc-a")
    rows = store.query("MATCH (n) WHERE n.id IN ['Alice', 'Zed'] RETURN n.id AS id, labels(n) AS labels")
    assert rows == [{"id": "Zed", "labels": ["Person"]}]


def test_an_entity_only_the_deleted_document_supports_goes_with_the_hosts_relationships(store):
    _ingest(store, _documents({"doc-1": "Ada -KNOWS-> Bob", "doc-2": "Bob -KNOWS-> Cy"}), one_by_one=True)
    store.query(
        "MATCH (ada:__Entity__ {id: 'Ada'}), (bob:__Entity__ {id: 'Bob'})"
        " CREATE (:Host {id: 'host'})-[:ABOUT]->(ada), (ada)-[:HOST_VERIFIED]->(bob)"
    )
    store.delete_by_document_id("doc-1")
    # Ada goes with the host's relationships, which carry no source; the host's node stays, and so does Bob, whom
    # doc-2's fact holds.
    nodes, relationships = _graph(store, {})
    assert "Ada" not in nodes and {"host", "Bob", "Cy"} <= set(nodes)
    assert {fact[:3] for fact in relationships if fact[1] != "MENTIONS"} == {("Bob", "KNOWS", "Cy")}


@pytest.mark.parametrize("text", ["Alice -LIKES-> Bob", "Zed -LIKES-> Alice"])
def test_a_document_without_an_id_in_a_batch_keeps_its_chunk_when_another_is_deleted(store, text):
    # The last document of the batch carries no document_id: the entities it shares with doc-a keep doc-a's id
    # and take its chunk as their source.
    documents = [_document("doc-a", TEXTS["doc-a"]), _document("doc-b", TEXTS["doc-b"])]
    _ingest(store, [*documents, _document("doc-e", text, metadata={})], one_by_one=False)
    chunks = _chunk_documents(store)
    assert _graph(store, chunks)[0]["Alice"] == ("doc-a", "doc-e")

    store.delete_by_document_id("doc-a")

    nodes, relationships = _graph(store, chunks)
    assert "chunk doc-e" in nodes
    subject, _, obj = text.split()
    assert (subject, "LIKES", obj, "doc-e") in relationships


# Documents given as (document_id, text, whether the id is also the Document's id_; if not, LlamaIndex chooses it).
# In "stated first", the fact of "second" is the one "first" stated before; in a batch, Ada and Bob take the
# properties of "third", the last document to name them, so nothing but its chunk node is left of "second" once
# "first" is deleted. In "split", the second chunk of "long" repeats the fact of its first: in one insert, Ada and
# Bob take the properties of its third chunk, so only its chunk node names that chunk.
FILLER = "\n\n" + " ".join(["filler"] * 25) + "\n\n"
KNOWN_BY_METADATA = {
    "stated first": [
        ("first", "Ada -KNOWS-> Bob", True),
        ("second", "Ada -KNOWS-> Bob", False),
        ("third", "Ada -OWNS-> Bob", True),
    ],
    "split": [
        ("long", FILLER.join(["Ada -KNOWS-> Bob", "Ada -KNOWS-> Bob", "Bob -LIKES-> Ada"]), False),
        ("other", "Fred -KNOWS-> Ada", False),
    ],
}


def _metadata_documents(store):
    """The metadata's document_id of every chunk node, as its content holds it."""
    rows = store.query("MATCH (c:Chunk) RETURN c._node_content AS content")
    return sorted(json.loads(row["content"])["metadata"].get("document_id") for row in rows)


@pytest.mark.parametrize("one_by_one", [True, False], ids=["one by one", "batch"])
@pytest.mark.parametrize("corpus", list(KNOWN_BY_METADATA))
def test_a_document_known_by_its_metadata_id_alone_goes_whole(store, corpus, one_by_one):
    host = _host_entities(store)
    documents = [
        Document(**({"id_": document_id} if own_id else {}), text=text, metadata={"document_id": document_id})
        for document_id, text, own_id in KNOWN_BY_METADATA[corpus]
    ]
    _ingest(store, documents, one_by_one=one_by_one, chunk_size=40)
    stated = _stated(store)
    deleted = set()
    for document in documents:
        document_id = document.metadata["document_id"]
        assert store.delete_by_document_id(document_id) is None
        deleted.add(document_id)
        # No chunk of it is left, and every fact of the others stays.
        assert not deleted & set(_metadata_documents(store)), document_id
        assert _stated(store) == {fact for fact in stated if fact[3] not in deleted}, document_id
    assert _graph(store, {}) == host


def test_a_deletion_by_a_metadata_id_takes_no_lookalike(store):
    # Every id_ is LlamaIndex's but the last, whose id_ is the id deleted: the id_ of a Document names it too.
    documents = [
        Document(text="Ada -KNOWS-> Bob", metadata={"document_id": "second"}),
        Document(text="Cy -KNOWS-> Dee", metadata={"document_id": "second-2"}),
        Document(text="Eve -KNOWS-> Fay", metadata={"document_id": "x-1", "related": ["second"]}),
        Document(text="Gus -KNOWS-> Hal", metadata={"document_id": "x-2", "title": "second"}),
        Document(text='Ivy -KNOWS-> Jo\n"second"', metadata={"document_id": 'x "second'}),
        Document(id_="second", text="Kim -KNOWS-> Lou", metadata={"document_id": "zed"}),
    ]
    _ingest(store, documents, one_by_one=False)
    stated = _stated(store)
    entities = "MATCH (n:__Entity__) RETURN n.id AS id"
    present = {row["id"] for row in store.query(entities)}

    store.delete_by_document_id("second")

    assert _stated(store) == {fact for fact in stated if fact[0] not in ("Ada", "Kim")}
    assert _metadata_documents(store) == ["second-2", 'x "second', "x-1", "x-2"]
    assert present - {row["id"] for row in store.query(entities)} == {"Ada", "Bob", "Kim", "Lou"}


def test_a_document_split_into_several_chunks_is_deleted_whole(store):
    # Ingested one by one, the second chunk of "long" repeats the fact of its first, so no fact names it as its
    # source, and it mentions Ada, whom "other" still holds by its fact when "long" is deleted.
    pad = "\n\n" + " ".join(["filler"] * 25) + "\n\n"
    texts = {
        "long": pad.join(["Ada -KNOWS-> Bob", "Ada -KNOWS-> Bob", "Bob -LIKES-> Ada"]),
        "other": "Fred -KNOWS-> Ada",
    }
    host = _host_entities(store)
    _ingest(store, _documents(texts), one_by_one=True, chunk_size=40)
    chunks = store.query("MATCH (c:Chunk) RETURN c.document_id AS document_id")
    assert sorted(row["document_id"] for row in chunks) == ["long", "long", "long", "other"]

    store.delete_by_document_id("long")
    assert store.query("MATCH (c:Chunk) RETURN c.document_id AS document_id") == [{"document_id": "other"}]
    store.delete_by_document_id("other")
    assert _graph(store, {}) == host


def test_the_lookups_a_deletion_adds_read_nodes_through_the_id_index(store):
    _ingest(store, _documents(), one_by_one=True)
    store._driver = _RecordingDriver(store._driver)
    store.delete_by_document_id("doc-a")
    # Bob and Acme now name doc-b's chunk: the lookup reads whose it is.
    store.delete_by_document_id("doc-a")
    added = [(text, parameters) for text, parameters in store._driver.sent if text in (OTHERS, LINKED, ORPHANS)]
    assert {text for text, _ in added} == {OTHERS, ORPHANS}
    # A chunk whose node the document's lookup does not read has its mentioned nodes read in its cascade.
    added.append((LINKED, {"chunk_id": store.query("MATCH (c:Chunk) RETURN c.id AS id LIMIT 1")[0]["id"]}))

    def operators(plan):
        yield plan.get("operatorType", "").split("@")[0].split("(")[0]
        for child in plan.get("children", []):
            yield from operators(child)

    for text, parameters in added:
        plan = store._driver._driver.execute_query("EXPLAIN " + text, parameters).summary.plan
        # The unique index that LlamaIndex creates on the ids of `__Node__`, never a scan of every node.
        assert "NodeUniqueIndexSeek" in set(operators(plan)), text
        assert not {"AllNodesScan", "NodeByLabelScan"} & set(operators(plan)), text


def test_ingestion_needs_apoc_and_the_variable_scope_subquery(store):
    store._driver = _RecordingDriver(store._driver)
    _ingest(store, _documents(REPORTS), one_by_one=True)
    sent = [text for text, _ in store._driver.sent]
    called = {name for text in sent for name in re.findall(r"apoc\.[\w.]+", text)}
    assert {"apoc.map.clean", "apoc.create.addLabels", "apoc.merge.relationship", "apoc.meta.data"} <= called
    assert any("CALL (e, row) {" in text for text in sent)


def test_the_document_id_kept_out_of_the_extraction_prompt_still_reaches_entities_and_facts(store):
    prompts = []

    def parse(response):
        prompts.append(response)
        return _parse_triplets(response)

    kept_out = Document(
        id_="report-1",
        text=REPORTS["report-1"],
        metadata={"document_id": "report-1"},
        excluded_llm_metadata_keys=["document_id"],
    )
    _ingest(store, [kept_out, _document("report-2", REPORTS["report-2"])], one_by_one=True, parse_fn=parse)

    # The mock model echoes the prompt it was given: the chunk's text, preceded by the metadata shown to models.
    assert sorted(prompts) == [REPORTS["report-1"], "document_id: report-2\n\n" + REPORTS["report-2"]]
    nodes, _ = _graph(store, {})
    assert {name: document for name, (document, _) in nodes.items() if name in ("Ada", "Charles", "Engine")} == {
        "Ada": "report-1",
        "Charles": "report-1",
        "Engine": "report-2",
    }
    assert _stated(store) == {("Ada", "KNOWS", "Charles", "report-1"), ("Charles", "BUILT", "Engine", "report-2")}


# The text of what the server reports when the schema read meets a node or relationship that another transaction
# deleted while it ran.
DELETED_NODE = "Unable to load NODE 4:d0d36e70-bc5e-4708-9b05-52a002adc413:63."
DELETED_RELATIONSHIP = "Unable to load RELATIONSHIP 5:d0d36e70-bc5e-4708-9b05-52a002adc413:12."


def _procedure_failure(driver, message):
    """The error the server reports for a procedure that fails with `message`, as the schema read's procedure does."""
    with pytest.raises(neo4j.exceptions.ClientError) as failure:
        driver.execute_query("CALL apoc.util.validate(true, $message, [])", {"message": message})
    assert failure.value.code == "Neo.ClientError.Procedure.ProcedureCallFailed"
    return failure.value


@pytest.mark.parametrize(
    ("message", "failures", "reads"),
    [
        pytest.param(DELETED_NODE, 1, 2, id="deleted node"),
        pytest.param(DELETED_RELATIONSHIP, SCHEMA_READ_ATTEMPTS - 1, SCHEMA_READ_ATTEMPTS, id="deleted relationship"),
        pytest.param(DELETED_NODE, SCHEMA_READ_ATTEMPTS, SCHEMA_READ_ATTEMPTS, id="deleted node on every read"),
        pytest.param("Access to the procedure is not allowed", 1, 1, id="other procedure failure"),
        pytest.param(None, 1, 1, id="not the server's"),
    ],
)
def test_a_schema_read_that_meets_a_deletion_is_made_again(store, message, failures, reads):
    index = _ingest(store, [_document("report-1", REPORTS["report-1"])], one_by_one=True)
    driver = store._driver = _RecordingDriver(store._driver)
    raised = []

    def failure():
        # Not the server's: an error of another kind, even one that names a node it could not load.
        raised.append(_procedure_failure(driver._driver, message) if message else _InjectedFailure(DELETED_NODE))
        return raised[-1]

    driver.failure = failure
    driver.fail_when = lambda text, sent: text == node_properties_query and len(raised) < failures
    inserted = _document("report-2", REPORTS["report-2"])
    if reads == failures:
        with pytest.raises(Exception) as caught:
            index.insert(inserted)
        # The last failure, as the server reported it.
        assert caught.value is raised[-1]
    else:
        index.insert(inserted)
    # The read is made again from its start, with the same statement and parameters each time.
    schema_reads = [sent for sent in driver.sent if sent[0] == node_properties_query]
    assert len(schema_reads) == reads
    assert schema_reads == schema_reads[:1] * reads
    # The insertion wrote everything before reading the schema.
    assert _stated(store) == {("Ada", "KNOWS", "Charles", "report-1"), ("Charles", "BUILT", "Engine", "report-2")}
    if reads > failures:
        # The whole schema of the graph as it now stands.
        schema = store.structured_schema
        driver.fail_when = None
        assert store.get_schema(refresh=True) == schema


def test_a_schema_read_at_construction_that_meets_a_deletion_is_made_again(store, monkeypatch):
    made = neo4j.GraphDatabase.driver
    drivers = []

    def recording_driver(*args, **kwargs):
        driver = _RecordingDriver(made(*args, **kwargs))
        driver.fail_when = lambda text, sent: text == node_properties_query and [t for t, _ in sent].count(text) == 1
        driver.failure = lambda: _procedure_failure(store._driver, DELETED_NODE)
        drivers.append(driver)
        return driver

    monkeypatch.setattr(neo4j.GraphDatabase, "driver", recording_driver)
    constructed = LlamaIndexNeo4jGraphRAGDataStore(
        username=required_env("TOVU_TEST_NEO4J_USER"),
        password=required_env("TOVU_TEST_NEO4J_PASSWORD"),
        url=required_env("TOVU_TEST_NEO4J_URI"),
    )
    constructed.close()
    assert [text for text, _ in drivers[0].sent].count(node_properties_query) == 2


def test_insertions_beside_deletions_of_the_hosts_nodes_all_succeed(store):
    """The host upserts and deletes nodes of its own, relationships included, through the plain graph store while
    documents are inserted: every insertion succeeds and leaves its chunk and its fact in the graph.

    The schema read after each insertion reads the host's nodes too; four writers, each on nodes of its own, delete
    enough of them for a few of these reads to meet a deletion (one or two in forty, as measured).
    """
    writers, nodes, inserts = 4, 500, 40
    host = Neo4jGraphDataStore(
        required_env("TOVU_TEST_NEO4J_URI"),
        required_env("TOVU_TEST_NEO4J_USER"),
        required_env("TOVU_TEST_NEO4J_PASSWORD"),
    )
    host.query(
        "UNWIND range(0, $writers - 1) AS w UNWIND range(0, $nodes - 1) AS i CREATE (:Host {key: w + '-' + i})",
        {"writers": writers, "nodes": nodes},
    )
    index = _ingest(store, [_document("fact-0", "A0 -KNOWS-> B0")], one_by_one=True)
    done = threading.Event()
    failures = []

    def write(writer):
        try:
            # Bounded, in case the insertions never end.
            for i in range(100_000):
                if done.is_set():
                    return
                key, next_key = f"{writer}-{i * 7 % nodes}", f"{writer}-{(i * 7 + 1) % nodes}"
                host.delete_node("Host", "key", key)
                host.upsert_node("Host", "key", key, {"round": i})
                host.upsert_relationship("key", key, "NEXT", "key", next_key, {"round": i})
        except Exception as e:  # noted for the test
            failures.append(e)

    threads = [threading.Thread(target=write, args=(writer,)) for writer in range(writers)]
    for thread in threads:
        thread.start()
    try:
        for k in range(1, inserts + 1):
            index.insert(_document(f"fact-{k}", f"A{k} -KNOWS-> B{k}"))
    finally:
        done.set()
        for thread in threads:
            thread.join()
        host.close()
    assert failures == []
    documents = [f"fact-{k}" for k in range(inserts + 1)]
    assert {fact for fact in _stated(store) if fact[1] == "KNOWS"} == {
        (f"A{k}", "KNOWS", f"B{k}", f"fact-{k}") for k in range(inserts + 1)
    }
    chunks = store.query("MATCH (c:Chunk) RETURN c.document_id AS document_id")
    assert sorted(row["document_id"] for row in chunks) == sorted(documents)
