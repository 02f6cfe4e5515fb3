"""Records exchanged between the tovu libraries."""

from tovu_core.schema.chunk import Chunk

__all__ = ["Chunk"]
