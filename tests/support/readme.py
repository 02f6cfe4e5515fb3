"""The README's Python examples, read as written, for the tests that run them."""

from __future__ import annotations

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_example(containing: str) -> str:
    """The one Python code block of the README that holds `containing`."""
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.DOTALL)
    matching = [block for block in blocks if containing in block]
    assert len(matching) == 1, f"expected one README example holding {containing!r}, found {len(matching)}"
    return matching[0]
