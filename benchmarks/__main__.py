"""Run every benchmark module ``benchmarks/bench_*.py`` in name order, through its ``run()``.

Each module prints its own lines, as ratios against a reference measured in the same run; what they mean is
printed once, first. Benchmarks that
need a server read its address from the environment set by ``tests/support/services.py`` (``make bench``).
"""

import asyncio
import importlib
import inspect
import pkgutil
import sys
from pathlib import Path

from benchmarks.timing import EXPLANATION


def main(selected: list[str]) -> None:
    here = Path(__file__).resolve().parent
    names = sorted(info.name for info in pkgutil.iter_modules([str(here)]) if info.name.startswith("bench_"))
    print(EXPLANATION, flush=True)
    for name in names:
        if selected and not any(word in name for word in selected):
            continue
        module = importlib.import_module(f"benchmarks.{name}")
        print(f"\n== {(module.__doc__ or name).strip().splitlines()[0]}", flush=True)
        result = module.run()
        if inspect.isawaitable(result):
            asyncio.run(result)


if __name__ == "__main__":
    main(sys.argv[1:])
