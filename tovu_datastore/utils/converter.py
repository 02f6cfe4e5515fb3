"""Module for converting between different data types.

Converts the package's `Chunk` records to LangChain `Document` records and back.
"""

import uuid

from tovu_core.schema import Chunk
from langchain_core.documents import Document


def from_langchain(doc: Document) -> Chunk:
    """Create a standardized Chunk from a LangChain Document.

    The chunk's id is the first truthy of the metadata "chunk_id", the document's id and the metadata "id",
    else a new random UUID. The score is the metadata "score". The metadata mapping is passed on, not copied.

    Args:
        doc (Document): The LangChain document.

    Returns:
        Chunk: The chunk.
    """
    metadata = doc.metadata or {}
    id_ = metadata.get("chunk_id") or doc.id or metadata.get("id") or str(uuid.uuid4())
    content = doc.page_content
    score = metadata.get("score")
    return Chunk(id=id_, content=content, metadata=metadata, score=score)


def to_langchain(chunk: Chunk) -> Document:
    """Create a LangChain Document from a standardized Chunk.

    The document's id is the chunk's id, or a new random UUID when the chunk has none. The score is not carried.

    Args:
        chunk (Chunk): The chunk.

    Returns:
        Document: The LangChain document.
    """
    id_ = chunk.id or str(uuid.uuid4())
    content = chunk.content
    metadata = chunk.metadata
    document = Document(id=id_, page_content=content, metadata=metadata)
    # The document model copies mappings while validating; hand on the chunk's own mapping instead.
    document.metadata = metadata
    return document
