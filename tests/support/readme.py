"""The examples of the README and of the pages under docs/, read as written, for the tests that run them."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def doc_pages() -> list[Path]:
    """The README and every page under docs/."""
    return [README, *sorted((ROOT / "docs").glob("*.md"))]


def code_blocks(language: str, pages: list[Path] | None = None) -> list[tuple[Path, str]]:
    """Every fenced code block of one language in the pages (the README and the docs pages by default), with the
    page that holds it."""
    pattern = re.compile(rf"^```{re.escape(language)}\n(.*?)^```", re.DOTALL | re.MULTILINE)
    return [
        (page, block)
        for page in (doc_pages() if pages is None else pages)
        for block in pattern.findall(page.read_text(encoding="utf-8"))
    ]


def fence_languages(pages: list[Path] | None = None) -> list[tuple[Path, str]]:
    """The language named at the opening of every fenced code block of the pages (the README and the docs pages by
    default), "" for none, with the page that holds it."""
    found = []
    for page in doc_pages() if pages is None else pages:
        inside = False
        for line in page.read_text(encoding="utf-8").splitlines():
            if line.lstrip().startswith("```"):
                if not inside:
                    found.append((page, line.lstrip()[3:].strip()))
                inside = not inside
    return found


def readme_example(containing: str, language: str = "python") -> str:
    """The one code block of the README and the docs pages that holds `containing`."""
    matching = [block for _, block in code_blocks(language) if containing in block]
    assert len(matching) == 1, f"expected one example holding {containing!r}, found {len(matching)}"
    return matching[0]
