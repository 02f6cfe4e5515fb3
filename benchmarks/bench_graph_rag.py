"""Graph-RAG store: delete_by_document_id on a LlamaIndex-built graph against the five-step cascade alone.

Needs the Neo4j server that ``make bench`` starts (TOVU_TEST_NEO4J_URI, TOVU_TEST_NEO4J_USER,
TOVU_TEST_NEO4J_PASSWORD). The graph is written by LlamaIndex's own ingestion, offline (a mock model echoes
each document, whose lines "Subject -PREDICATE-> Object" become its facts); the documents share people and
companies, so deleting one leaves others' facts around the entities it named. The reference runs, on the same
graph, only the document statement and each chunk's five steps (mentioned nodes, relationships, chunk node,
pruning, reassignment of sources), without the lookups that find a document through its facts and chunk nodes,
pass over other documents' chunks and remove the nodes a cascade leaves alone. A graph holds two disjoint copies
of a corpus of 1,000, then 5,000 documents, each copy ingested in one batch; the reference deletes a document of
one copy and the store its twin in the other, the two kinds alternating, on documents that the document statement
alone finds. Each line gives the median of its deletions.
"""

from __future__ import annotations

import os
import random
import re
import statistics
import time

from benchmarks.timing import show

SIZES = (1_000, 5_000)
DELETIONS = 31
PEOPLE = 1_500
COMPANIES = 200
EMBED_DIM = 8
TRIPLET_LINE = re.compile(r"^(\w+) -(\w+)-> (\w+)$", re.MULTILINE)

DOCUMENT_STATEMENT = (
    "\n"
    "            MATCH (n)\n"
    "            WHERE n.document_id = $document_id\n"
    "            RETURN DISTINCT n.triplet_source_id AS triplet_source_id\n"
    "            "
)


def _texts(count: int) -> dict[str, str]:
    """Documents of three facts each, between people, companies and towns that other documents name too."""
    chooser = random.Random(7)
    texts = {}
    for number in range(count):
        person, other = chooser.sample(range(PEOPLE), 2)
        lines = [
            f"P{person} -KNOWS-> P{other}",
            f"P{person} -WORKS_AT-> C{chooser.randrange(COMPANIES)}",
            f"P{other} -LIVES_IN-> T{chooser.randrange(COMPANIES)}",
        ]
        texts[f"doc-{number}"] = "\n".join(lines)
    return texts


def _ingest(store, texts: dict[str, str]) -> None:
    from llama_index.core import Document, PropertyGraphIndex
    from llama_index.core.embeddings import MockEmbedding
    from llama_index.core.indices.property_graph import SimpleLLMPathExtractor
    from llama_index.core.llms import MockLLM

    extractor = SimpleLLMPathExtractor(
        llm=MockLLM(), extract_prompt="{text}", parse_fn=TRIPLET_LINE.findall, num_workers=1
    )
    documents = [Document(id_=key, text=text, metadata={"document_id": key}) for key, text in texts.items()]
    PropertyGraphIndex.from_documents(
        documents,
        llm=MockLLM(),
        kg_extractors=[extractor],
        embed_model=MockEmbedding(embed_dim=EMBED_DIM),
        property_graph_store=store,
    )


def _cascade_alone(store, document_id: str) -> None:
    """The document statement and, for each chunk id it names, the five steps of the cascade."""
    rows = store.query(DOCUMENT_STATEMENT, param_map={"document_id": document_id})
    for chunk_id in [row["triplet_source_id"] for row in rows if "triplet_source_id" in row]:
        store._delete_mentioned_nodes(chunk_id)
        store._delete_relationships(chunk_id)
        store._delete_chunk_node(chunk_id)
        store._prune_orphaned_chunks()
        store._propagate_triplet_source_ids(chunk_id)


def _timed(func, document_id: str) -> float:
    began = time.perf_counter()
    func(document_id)
    return time.perf_counter() - began


def _copy(texts: dict[str, str], copy: str) -> dict[str, str]:
    """The same documents under the copy's own document ids and entity names."""
    return {f"{copy}-{key}": TRIPLET_LINE.sub(rf"{copy}\1 -\2-> {copy}\3", text) for key, text in texts.items()}


def _compare(store, documents: int) -> None:
    store.query("MATCH (n) DETACH DELETE n")
    texts = _texts(documents)
    began = time.perf_counter()
    # Two disjoint copies of the corpus in one graph, each ingested in one batch: each deletion of the reference
    # has its twin in the other copy, a document of the same shape on a graph of the same size.
    _ingest(store, _copy(texts, "a"))
    _ingest(store, _copy(texts, "b"))
    nodes = store.query("MATCH (n) RETURN count(n) AS count")[0]["count"]
    relationships = store.query("MATCH ()-[r]->() RETURN count(r) AS count")[0]["count"]
    print(
        f"{documents} documents ingested twice in {time.perf_counter() - began:.1f} s: "
        f"{nodes} nodes, {relationships} relationships",
        flush=True,
    )
    # Documents that the document statement alone finds a chunk of, in both copies, so that both kinds run the
    # same cascades; in a batch, a later document that names an entity rewrites its document and source.
    rows = store.query("MATCH (n:__Entity__) WHERE n.triplet_source_id IS NOT NULL RETURN DISTINCT n.document_id AS id")
    found = {row["id"] for row in rows}
    order = sorted(key for key in texts if f"a-{key}" in found and f"b-{key}" in found)
    random.Random(11).shuffle(order)
    reference, measured = [], []
    # The first four pairs warm up both.
    for number, key in enumerate(order[: DELETIONS + 4]):
        pair = [
            (reference, lambda d: _cascade_alone(store, d), f"a-{key}"),
            (measured, store.delete_by_document_id, f"b-{key}"),
        ]
        # Each kind goes first in every other pair.
        for times, func, document_id in pair[:: 1 if number % 2 else -1]:
            seconds = _timed(func, document_id)
            if number >= 4:
                times.append(seconds)
    alone = statistics.median(reference)
    show(f"five-step cascade alone, median of {DELETIONS} ({documents} documents, twice)", alone)
    show(
        f"delete_by_document_id, median of {DELETIONS} ({documents} documents, twice)",
        statistics.median(measured),
        alone,
        "cascade alone",
    )


def run() -> None:
    url = os.environ.get("TOVU_TEST_NEO4J_URI")
    if not url:
        print("Neo4j skipped: TOVU_TEST_NEO4J_URI is not set (run with `make bench`)")
        return
    from tovu_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import (
        LlamaIndexNeo4jGraphRAGDataStore,
    )

    store = LlamaIndexNeo4jGraphRAGDataStore(
        username=os.environ["TOVU_TEST_NEO4J_USER"], password=os.environ["TOVU_TEST_NEO4J_PASSWORD"], url=url
    )
    try:
        for documents in SIZES:
            _compare(store, documents)
    finally:
        store.query("MATCH (n) DETACH DELETE n")
        store.close()
