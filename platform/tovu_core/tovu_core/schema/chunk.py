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
        score: A relevance score, set by searches; none when unknown.
    """

    id: Any = None
    content: Any = ""
    metadata: dict[str, Any] = field(default_factory=dict)
    score: float | None = None
