"""The `Chunk` record: one piece of content with its id, metadata and score."""

from dataclasses import dataclass, field
from typing import Any


@dataclass(kw_only=True)
class Chunk:
    """One piece of content.

    Attributes:
        id: The identifier of the chunk.
        content: The content of the chunk.
        metadata: A mapping of extra information, kept as the caller gave it (not copied).
        score: A relevance score; none when unknown. The data stores' searches do not set it: a chunk they
            return carries its metadata's "score" entry here, if it has one, and Chroma's searches give the
            distance under the metadata key "similarity_score" instead.
    """

    id: Any = None
    content: Any = ""
    metadata: dict[str, Any] = field(default_factory=dict)
    score: float | None = None
