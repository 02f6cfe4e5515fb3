"""The abstract SQL store, the request records and the package's exports."""

import inspect

import pydantic
import pytest

import tovu_datastore.sql_data_store as sql_package
import tovu_datastore.sql_data_store.adapter.sqlalchemy_adapter as adapter_module
import tovu_datastore.sql_data_store.constants as constants_module
import tovu_datastore.sql_data_store.sqlalchemy_sql_data_store as store_module
from tovu_datastore.sql_data_store import QueryFilter, QueryOptions
from tovu_datastore.sql_data_store.sql_data_store import BaseSQLDataStore

OPERATIONS = ["query", "create", "read", "update", "delete"]


def _subclass(operations):
    async def query(self, query, params=None):
        return "queried"

    bodies = {name: (lambda self, *args, **kwargs: name) for name in operations}
    if "query" in operations:
        bodies["query"] = query
    return type("Store", (BaseSQLDataStore,), bodies)


def test_every_operation_must_be_overridden():
    assert BaseSQLDataStore.__abstractmethods__ == frozenset(OPERATIONS)
    for missing in OPERATIONS:
        with pytest.raises(TypeError):
            _subclass([name for name in OPERATIONS if name != missing])()
    _subclass(OPERATIONS)()


async def test_base_operations_are_not_implemented():
    store = _subclass(OPERATIONS)()
    pending = BaseSQLDataStore.query(store, "SELECT 1")  # creating the coroutine raises nothing
    with pytest.raises(NotImplementedError):
        await pending
    for name, args in [("create", ()), ("read", ()), ("update", ({},)), ("delete", ())]:
        with pytest.raises(NotImplementedError):
            getattr(BaseSQLDataStore, name)(store, *args)


def test_records_validate_types_not_ranges():
    with pytest.raises(pydantic.ValidationError):
        QueryFilter()
    assert QueryFilter(conditions={})  # an empty filter is still a filter
    assert QueryOptions().model_dump() == {"columns": None, "order_by": None, "order_desc": False, "limit": None}
    assert QueryOptions(columns=[], limit=-1).limit == -1
    with pytest.raises(pydantic.ValidationError):
        QueryOptions(limit="many")


def test_package_exports():
    assert sql_package.__all__ == ["SQLAlchemyDataStore", "SQLAlchemySQLDataStore", "QueryFilter", "QueryOptions"]
    namespace = {}
    exec("from tovu_datastore.sql_data_store import *", namespace)
    assert sorted(name for name in namespace if not name.startswith("__")) == sorted(sql_package.__all__)


MESSAGES = {name for name in vars(constants_module) if name.endswith("_MSG")}


@pytest.mark.parametrize(
    "module, own, constants",
    [(adapter_module, {"SQLAlchemyAdapter"}, set()), (store_module, {"SQLAlchemySQLDataStore"}, MESSAGES)],
)
def test_modules_add_no_public_names_of_their_own(module, own, constants):
    """Besides what they import, the store's modules define only their class under a public name."""
    public = {name: value for name, value in vars(module).items() if not name.startswith("_")}
    defined_here = {name for name, value in public.items() if getattr(value, "__module__", None) == module.__name__}
    data = {name for name, value in public.items() if not (inspect.ismodule(value) or callable(value))}
    assert (defined_here, data) == (own, constants)
