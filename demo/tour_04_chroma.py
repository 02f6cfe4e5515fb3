"""Chroma vector store in memory: add chunks, search by similarity, fetch by id, delete."""

from tovu_core.schema.chunk import Chunk
from tovu_inference.em_invoker.hashing_em_invoker import HashingEMInvoker

from tovu_datastore.vector_data_store.chroma_vector_data_store import ChromaClientType, ChromaVectorDataStore


async def run() -> None:
    store = ChromaVectorDataStore(
        "tour-chroma",
        embedding=HashingEMInvoker(),
        client_type=ChromaClientType.MEMORY,
        client_settings={"anonymized_telemetry": False},
    )
    ids = await store.add_chunks(
        [
            Chunk(id="paris", content="Paris is the capital of France.", metadata={"topic": "geography"}),
            Chunk(id="rome", content="Rome is the capital of Italy.", metadata={"topic": "geography"}),
            Chunk(id="bread", content="Bread is baked from flour and water.", metadata={"topic": "food"}),
        ]
    )
    print(f"added {ids}")

    for chunk in await store.query("What is the capital of France?", top_k=2):
        print(f"query -> {chunk.id}: {chunk.content!r} distance={chunk.metadata['similarity_score']:.3f}")
    food = await store.query("capital", top_k=2, retrieval_params={"filter": {"topic": "food"}})
    print(f"query with filter topic=food -> {[chunk.id for chunk in food]}")

    [rome] = await store.query_by_id("rome")
    print(f"query_by_id('rome') -> {rome.content!r} {rome.metadata}")

    await store.delete_chunks(ids=["rome"])
    print(f"after delete_chunks(ids=['rome']): query_by_id -> {await store.query_by_id(['paris', 'rome'])}")
    try:
        await store.delete_chunks()
    except ValueError as error:
        print(f"delete_chunks() with nothing named is refused by Chroma: {error}")
