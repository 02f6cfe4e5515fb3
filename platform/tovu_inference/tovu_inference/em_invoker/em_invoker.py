"""The embedding-model invoker interface and its adapter to LangChain."""

import asyncio
import concurrent.futures
from abc import ABC, abstractmethod
from collections.abc import Coroutine
from typing import Any, TypeVar

from langchain_core.embeddings import Embeddings

Vector = list[float]
T = TypeVar("T")


def _run_sync(coro: Coroutine[Any, Any, T]) -> T:
    """Run a coroutine to completion from synchronous code, even inside a running event loop's thread."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(coro)
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        return pool.submit(asyncio.run, coro).result()


class BaseEMInvoker(ABC):
    """Turns texts into embedding vectors."""

    async def invoke(self, text: str | list[str]) -> Vector | list[Vector]:
        """Embed one text or a list of texts.

        Args:
            text: One text, or a list of texts.

        Returns:
            Vector | list[Vector]: One vector for one text, or one vector per text for a list.
        """
        if isinstance(text, str):
            return (await self._invoke([text]))[0]
        return await self._invoke(list(text))

    @abstractmethod
    async def _invoke(self, texts: list[str]) -> list[Vector]:
        """Embed a list of texts, one vector per text."""

    def to_langchain(self) -> Embeddings:
        """Adapt this invoker to a LangChain `Embeddings`.

        Returns:
            Embeddings: A LangChain embedding model that calls this invoker.
        """
        return _LangChainEmbeddings(invoker=self)


class _LangChainEmbeddings(Embeddings):
    """LangChain `Embeddings` that delegates to an invoker."""

    def __init__(self, invoker: BaseEMInvoker) -> None:
        self.invoker = invoker

    def embed_documents(self, texts: list[str]) -> list[Vector]:
        return _run_sync(self.invoker.invoke(list(texts)))

    def embed_query(self, text: str) -> Vector:
        return _run_sync(self.invoker.invoke(text))

    async def aembed_documents(self, texts: list[str]) -> list[Vector]:
        return await self.invoker.invoke(list(texts))

    async def aembed_query(self, text: str) -> Vector:
        return await self.invoker.invoke(text)
