"""Chroma vector store: a query through the store against the same query on the LangChain Chroma store."""

from __future__ import annotations

import asyncio
import random
import uuid

from tovu_core.schema.chunk import Chunk
from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker

from benchmarks.timing import per_call, show
from tovu_datastore.vector_data_store.chroma_vector_data_store import ChromaVectorDataStore

SIZE = 10_000
BATCH = 1_000
TOP_K = 10
WORDS = (
    "river stone cloud market engine garden letter signal winter harbor lantern orbit meadow copper "
    "falcon violet thunder canyon silver pepper marble tunnel anchor basket candle ribbon"
).split()


def _texts(count: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    return [" ".join(rng.choice(WORDS) for _ in range(8)) for _ in range(count)]


def _paired(first, second, rounds: int = 7, number: int = 100) -> tuple[float, float]:
    """Best seconds per call of each function, measured in alternating rounds so drift hits both alike."""
    best_first = best_second = float("inf")
    for _ in range(rounds):
        best_first = min(best_first, per_call(first, number=number, repeat=1))
        best_second = min(best_second, per_call(second, number=number, repeat=1))
    return best_first, best_second


def run() -> None:
    loop = asyncio.new_event_loop()
    try:
        store = ChromaVectorDataStore(
            f"bench-{uuid.uuid4().hex}",
            embedding=HashingEMInvoker(),
            client_settings={"anonymized_telemetry": False},
        )
        texts = _texts(SIZE)
        for start in range(0, SIZE, BATCH):
            chunks = [
                Chunk(id=f"c{index}", content=texts[index], metadata={"n": index % 10})
                for index in range(start, min(start + BATCH, SIZE))
            ]
            loop.run_until_complete(store.add_chunks(chunks))
        print(f"{store.store._collection.count()} chunks in an in-memory collection, top_k={TOP_K}", flush=True)

        query = "copper lantern near the harbor"
        langchain_store = store.store

        def through_store() -> None:
            loop.run_until_complete(store.query(query, top_k=TOP_K))

        def direct(k: int) -> None:
            loop.run_until_complete(langchain_store.asimilarity_search_with_score(query, k=k))

        for func in (through_store, lambda: direct(store.num_candidates)):  # warm up
            per_call(func, number=20, repeat=1)

        # The same request: the store always asks for num_candidates entries, then keeps top_k.
        reference, measured = _paired(lambda: direct(store.num_candidates), through_store)
        show(f"LangChain Chroma asimilarity_search_with_score k={store.num_candidates}", reference)
        show(f"store.query(top_k={TOP_K}), num_candidates={store.num_candidates}", measured, reference, "LangChain")

        # With num_candidates equal to top_k both ask Chroma for the same small number of entries.
        store.num_candidates = TOP_K
        reference, measured = _paired(lambda: direct(TOP_K), through_store)
        show(f"LangChain Chroma asimilarity_search_with_score k={TOP_K}", reference)
        show(f"store.query(top_k={TOP_K}), num_candidates={TOP_K}", measured, reference, "LangChain")
    finally:
        loop.close()
