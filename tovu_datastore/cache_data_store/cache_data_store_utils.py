"""Alias of the former module of the cache key functions, kept for backward compatibility.

Its content moved to `tovu_datastore.cache_data_store.utils`; import from there instead.
"""

import warnings

from tovu_datastore.cache_data_store.utils import *  # noqa: F401,F403

warnings.warn(
    "The module 'tovu_datastore.cache_data_store.cache_data_store_utils' is deprecated. "
    "Please use 'tovu_datastore.cache_data_store.utils' instead.",
    DeprecationWarning,
    stacklevel=2,
)
