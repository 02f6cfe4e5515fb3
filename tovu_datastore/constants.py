"""Contains constants used throughout the tovu_datastore package."""

DEFAULT_TOP_K = 10
DEFAULT_REQUEST_TIMEOUT = 60
