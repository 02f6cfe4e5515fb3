"""Import helpers: checks for optional packages and the deprecation decorator for classes."""

import functools
import importlib.metadata
import importlib.util
import warnings
from collections.abc import Callable
from typing import TypeVar

T = TypeVar("T", bound=type)


def _is_installed(name: str) -> bool:
    """Tell whether `name` is an importable module or an installed distribution."""
    try:
        if importlib.util.find_spec(name) is not None:
            return True
    except (ImportError, ValueError):
        pass
    try:
        importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


def check_optional_packages(packages: str | list[str], *, extras: str) -> None:
    """Check that optional packages are installed.

    Args:
        packages: A module name (such as "Levenshtein") or a distribution name (such as "pysqlite3-binary"),
            or a list of such names.
        extras: The name of the optional extra that installs the packages.

    Raises:
        ImportError: When any of the packages is missing; the message names the missing packages and the extra.
    """
    names = [packages] if isinstance(packages, str) else list(packages)
    missing = [name for name in names if not _is_installed(name)]
    if missing:
        listed = ", ".join(f'"{name}"' for name in missing)
        raise ImportError(
            f'Missing optional package(s) {listed}: install with the extra "{extras}", '
            f"for example: pip install 'tovu-datastore[{extras}]'"
        )


def deprecated(deprecated_in: str, removed_in: str, current_version: str, details: str) -> Callable[[T], T]:
    """Make a class decorator that marks a class as deprecated.

    The decorated class keeps its name, bases, docstring and abstract methods; creating an instance issues a
    `DeprecationWarning` whose message carries `details`.

    Args:
        deprecated_in: The version in which the class was deprecated.
        removed_in: The version in which the class will be removed.
        current_version: The library's current version.
        details: What the caller should do instead.

    Returns:
        Callable[[T], T]: The class decorator.
    """

    def decorator(cls: T) -> T:
        message = (
            f"{cls.__name__} is deprecated since version {deprecated_in} and will be removed in version "
            f"{removed_in} (current version: {current_version}). {details}"
        )
        original_init = cls.__init__

        @functools.wraps(original_init)
        def __init__(self, *args, **kwargs):
            warnings.warn(message, DeprecationWarning, stacklevel=2)
            original_init(self, *args, **kwargs)

        cls.__init__ = __init__
        return cls

    return decorator
