"""Time-to-live conversion and chunk/document conversion."""

from tovu_core.schema import Chunk

from tovu_datastore.utils import convert_ttl_to_seconds, from_langchain
from tovu_datastore.utils.converter import to_langchain


def run() -> None:
    for ttl in (300, "90s", "2h", " 1D ", "1w"):
        print(f"time-to-live {ttl!r:>8} -> {convert_ttl_to_seconds(ttl)} seconds")
    try:
        convert_ttl_to_seconds("5ms")
    except ValueError as error:
        print(f"time-to-live '5ms' refused: {error}")

    chunk = Chunk(id="chunk-1", content="Paris is the capital of France.", metadata={"source": "atlas"})
    document = to_langchain(chunk)
    print(f"chunk -> document: id={document.id!r} page_content={document.page_content!r}")
    document.metadata["score"] = 0.87
    back = from_langchain(document)
    print(f"document -> chunk: id={back.id!r} score={back.score} metadata={back.metadata}")
