"""Every relative link of the README and of the pages under docs/ leads to a file, and every `#` anchor to a
heading of its page, with the anchors that GitHub gives headings."""

from __future__ import annotations

import re
from collections import Counter
from pathlib import Path

import pytest

from tests.support.readme import doc_pages

FENCE = re.compile(r"^```.*?^```[^\n]*$", re.DOTALL | re.MULTILINE)
INLINE_CODE = re.compile(r"(`+)(?!`).*?(?<!`)\1(?!`)", re.DOTALL)
LINK = re.compile(r"\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", re.MULTILINE)


def anchor(heading: str) -> str:
    """The anchor GitHub gives a heading: its text as shown, lower case, without punctuation, blanks as hyphens."""
    text = LINK.sub(r"\1", heading).replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings; a repeated one gets -1, -2, ... as on GitHub."""
    seen: Counter[str] = Counter()
    found = set()
    for heading in HEADING.findall(FENCE.sub("", page.read_text(encoding="utf-8"))):
        base = anchor(heading)
        found.add(f"{base}-{seen[base]}" if seen[base] else base)
        seen[base] += 1
    return found


def broken_links(pages: list[Path]) -> list[str]:
    """Each relative link of the pages, outside code, whose file or anchor is not there, as "page: target"."""
    broken = []
    for page in pages:
        text = INLINE_CODE.sub(lambda code: "`" * len(code.group(1)), FENCE.sub("", page.read_text(encoding="utf-8")))
        for _, target in LINK.findall(text):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
                continue
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists() or (fragment and (linked.suffix != ".md" or fragment not in anchors(linked))):
                broken.append(f"{page.name}: {target}")
    return broken


@pytest.mark.parametrize(
    "heading, expected",
    [
        ("The `cache` decorator", "the-cache-decorator"),
        ("This repository's set-up", "this-repositorys-set-up"),
        ("Threads, connections and engines", "threads-connections-and-engines"),
        ("`clear()` and construction", "clear-and-construction"),
        ("Graph-RAG store over Neo4j", "graph-rag-store-over-neo4j"),
        ("Über [links](x.md) 2", "über-links-2"),
    ],
)
def test_anchor_of_a_heading(heading, expected):
    assert anchor(heading) == expected


def test_broken_links_are_found(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "b.md").write_text("# Title\n\n## Part\n\n## Part\n", encoding="utf-8")
    page = tmp_path / "a.md"
    page.write_text(
        "# Top\n\n"
        "[fine](docs/b.md#part-1) [fine](#top) [fine](https://example.org/x#y) `[in code](nowhere.md)`\n"
        "[no file](docs/c.md) [no heading](docs/b.md#part-2) [no anchor here](#bottom)\n\n"
        "```python\nx = '[in a block](nowhere.md)'\n# Bottom\n```\n",
        encoding="utf-8",
    )
    assert broken_links([page]) == ["a.md: docs/c.md", "a.md: docs/b.md#part-2", "a.md: #bottom"]


def test_links_of_the_readme_and_the_docs_pages_resolve():
    pages = doc_pages()
    assert len(pages) > 1
    assert broken_links(pages) == []
