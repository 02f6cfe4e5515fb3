"""The benchmarks' output, run with stand-in timings (the servers left out): what a reader of `make bench` sees."""

from __future__ import annotations

import importlib
import os
import pkgutil
import re
from pathlib import Path

import benchmarks
from benchmarks import __main__ as bench_main
from benchmarks import bench_chroma
from benchmarks.timing import EXPLANATION

# A line of figures: its label, the time per call with its unit, and maybe "x N vs REF".
FIGURE = re.compile(r"^(?P<label>.+?)\s+(?P<value>\d[\d,.]*) (?P<unit>[a-zµ]+)(?:\s+x\s*[\d.]+ vs \S.*)?$")


def test_every_figure_has_a_label_of_its_own_and_the_same_unit(monkeypatch, capsys):
    for name in [name for name in os.environ if name.startswith("TOVU_TEST_")]:
        monkeypatch.delenv(name)
    for info in pkgutil.iter_modules([str(Path(benchmarks.__file__).parent)]):
        if info.name.startswith("bench_"):
            module = importlib.import_module(f"benchmarks.{info.name}")
            monkeypatch.setattr(module, "per_call", lambda *args, **kwargs: 2e-6, raising=False)
            monkeypatch.setattr(module, "best_interleaved", lambda *args, **kwargs: (1e-6, 2e-6), raising=False)
    monkeypatch.setattr(bench_chroma, "SIZE", bench_chroma.BATCH)  # the collection's size shows in no label
    bench_main.main([])
    out = capsys.readouterr().out
    assert out.startswith(EXPLANATION + "\n") and out.count(EXPLANATION) == 1
    figures = [match for match in map(FIGURE.match, out[len(EXPLANATION) :].splitlines()) if match]
    assert figures, out
    labels = [figure["label"] for figure in figures]
    assert sorted(label for label in set(labels) if labels.count(label) > 1) == []
    assert {figure["unit"] for figure in figures} == {"us"}
