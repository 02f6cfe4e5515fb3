"""Run every stop of the tour: each module ``demo/tour_*.py`` in name order, through its ``run()``.

``run`` may be a plain function or a coroutine function.
"""

import asyncio
import importlib
import inspect
import pkgutil
from pathlib import Path


def main() -> None:
    here = Path(__file__).resolve().parent
    names = sorted(info.name for info in pkgutil.iter_modules([str(here)]) if info.name.startswith("tour_"))
    for name in names:
        module = importlib.import_module(f"demo.{name}")
        title = (module.__doc__ or name).strip().splitlines()[0]
        print(f"\n== {title}")
        result = module.run()
        if inspect.isawaitable(result):
            asyncio.run(result)
    print("\nTour finished.")


if __name__ == "__main__":
    main()
