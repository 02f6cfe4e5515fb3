"""Services of the core library: logging and import helpers."""

from tovu_core.utils.logger_manager import LoggerManager

__all__ = ["LoggerManager"]
