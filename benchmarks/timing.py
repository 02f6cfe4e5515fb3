"""Timing helpers shared by the benchmarks."""

from __future__ import annotations

import time
from collections.abc import Callable


def per_call(func: Callable[[], object], number: int, repeat: int = 5) -> float:
    """Best-of-`repeat` seconds per call of `func`, each round `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        began = time.perf_counter()
        for _ in range(number):
            func()
        best = min(best, (time.perf_counter() - began) / number)
    return best


def best_interleaved(reference: Callable[[], object], measured: Callable[[], object], number: int, rounds: int = 15):
    """Best seconds per call of each, measured in alternating rounds so both meet the same machine load."""
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for index, func in enumerate((reference, measured)):
            began = time.perf_counter()
            for _ in range(number):
                func()
            best[index] = min(best[index], (time.perf_counter() - began) / number)
    return best[0], best[1]


# What the ratios mean, said once at the top of a run.
EXPLANATION = (
    "Times are per call, in microseconds (us), the best of several rounds.\n"
    '"x N vs REF": N times the time per call of REF, measured in the same run; below 1 is faster.\n'
    "On a shared machine the figures move between runs; the ratios less, as both sides of one meet the same load."
)


def show(label: str, seconds: float, reference: float | None = None, reference_label: str = "") -> None:
    """Print one line: time per call in microseconds, and its ratio to a reference when one is given."""
    line = f"{label:<72} {seconds * 1e6:>12.3f} us"
    if reference:
        line += f"   x{seconds / reference:>8.2f} vs {reference_label}"
    print(line, flush=True)
