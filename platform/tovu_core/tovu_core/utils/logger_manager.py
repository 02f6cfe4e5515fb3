"""Logger factory.

Loggers come from the standard `logging` module by name. No handler, level or format is set here, so the
host application's logging configuration decides what is written and where.
"""

import logging


class LoggerManager:
    """Hands out standard-library loggers by name."""

    def get_logger(self, name: str) -> logging.Logger:
        """Return the standard-library logger called `name`.

        Args:
            name: The logger's name, usually a module's `__name__` or a class name.

        Returns:
            logging.Logger: The logger of that name.
        """
        return logging.getLogger(name)
