"""A deterministic embedding invoker that needs no model: hashed character trigrams.

Texts that share many character trigrams get nearby vectors, so similarity search gives sensible answers
without downloading anything. Vectors are unit length.
"""

import hashlib
import math

from tovu_inference.em_invoker.em_invoker import BaseEMInvoker, Vector


class HashingEMInvoker(BaseEMInvoker):
    """Embeds texts by hashing their lower-cased character trigrams into a fixed number of dimensions."""

    def __init__(self, dimension: int = 64) -> None:
        """Initialize the invoker.

        Args:
            dimension: The length of every vector. Defaults to 64.

        Raises:
            ValueError: When `dimension` is not a positive integer.
        """
        if not isinstance(dimension, int) or isinstance(dimension, bool) or dimension <= 0:
            raise ValueError(f"dimension must be a positive integer, got {dimension!r}")
        self.dimension = dimension

    async def _invoke(self, texts: list[str]) -> list[Vector]:
        return [self.embed(text) for text in texts]

    def embed(self, text: str) -> Vector:
        """Embed one text synchronously."""
        vector = [0.0] * self.dimension
        padded = f"  {text.lower()}  "
        for start in range(len(padded) - 2):
            digest = hashlib.blake2b(padded[start : start + 3].encode("utf-8"), digest_size=8).digest()
            bucket = int.from_bytes(digest[:4], "little") % self.dimension
            vector[bucket] += 1.0 if digest[4] & 1 else -1.0
        norm = math.sqrt(sum(value * value for value in vector))
        if norm == 0.0:
            vector[0] = 1.0
            return vector
        return [value / norm for value in vector]
