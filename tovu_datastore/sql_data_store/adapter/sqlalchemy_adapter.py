"""Database Adapter Class using SQLAlchemy.

`SQLAlchemyAdapter` holds the process-wide engine, the thread-scoped session registry and the declarative
base for the host's mapped classes.
"""

import threading

import sqlalchemy
from sqlalchemy import orm
from sqlalchemy.engine import Engine

# Serialises initialisation. Re-entrant, so that a caller that must read the registry it has just installed
# (the SQL store) can hold it across `initialize` and that read.
_INITIALIZE_LOCK = threading.RLock()


class SQLAlchemyAdapter:
    """Initializes a database engine and session using SQLAlchemy.

    Attributes:
        engine (Engine | None): The engine of the latest initialisation; None until the first one.
        db (orm.scoped_session | None): The session registry of the latest initialisation, which hands each
            thread its own session; None until the first initialisation.
        base: The declarative base for mapped classes. It stays one class for the life of the process; each
            initialisation installs the query property of its registry on it as `query`.
    """

    engine = None
    db = None
    base = orm.declarative_base()

    @classmethod
    def initialize(
        cls,
        engine_or_url: Engine | str,
        pool_size: int = 50,
        max_overflow: int = 0,
        autocommit: bool = False,
        autoflush: bool = True,
    ):
        """Creates a new database engine and session.

        Must provide either an engine or a database URL. Every call replaces the engine, the session registry
        and the base's query property; earlier engines and registries stay usable by whoever holds them.

        Args:
            engine_or_url (Engine | str): Sqlalchemy engine object or database URL.
            pool_size (int, optional): The size of the database connections to be maintained. Defaults to 50.
            max_overflow (int, optional): The maximum overflow size of the pool. Defaults to 0.
            autocommit (bool, optional): If True, all changes to the database are committed immediately.
                Defaults to False.
            autoflush (bool, optional): If True, all changes to the database are flushed immediately.
                Defaults to True.
        """
        with _INITIALIZE_LOCK:
            if isinstance(engine_or_url, str):
                cls.engine = sqlalchemy.create_engine(engine_or_url, pool_size=pool_size, max_overflow=max_overflow)
            else:
                cls.engine = engine_or_url

            session_factory = orm.sessionmaker(autocommit=autocommit, autoflush=autoflush, bind=cls.engine)
            cls.db = orm.scoped_session(session_factory)
            cls.base.query = cls.db.query_property()
