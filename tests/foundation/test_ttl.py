"""Time-to-live conversion: results and refusals."""

import pytest

from tovu_datastore.utils import ttl as ttl_module
from tovu_datastore.utils.ttl import TIME_UNIT_TO_SECOND_MAPPING, convert_ttl_to_seconds

UNITS = "'s', 'm', 'h', 'd', 'w', 'y'"


def test_unit_mapping_order_and_values():
    assert list(TIME_UNIT_TO_SECOND_MAPPING.items()) == [
        ("s", 1),
        ("m", 60),
        ("h", 3600),
        ("d", 86400),
        ("w", 604800),
        ("y", 31536000),
    ]


@pytest.mark.parametrize(
    ("ttl", "seconds"),
    [
        (300, 300),
        (0, 0),
        ("2m", 120),
        ("1h", 3600),
        ("1y", 31536000),
        ("300", 300),
        ("0", 0),
        ("0h", 0),
        ("1H", 3600),
        ("2M", 120),
        (" 1d ", 86400),
        ("3w", 3 * 604800),
        ("45s", 45),
        ("+5", 5),
        ("+1h", 3600),
        ("1_000", 1000),
        ("1 h", 3600),
        ("\t7\n", 7),
        ("123456789012345678901234567890y", 123456789012345678901234567890 * 31536000),
    ],
)
def test_converts(ttl, seconds):
    result = convert_ttl_to_seconds(ttl)
    assert result == seconds
    assert type(result) is int


@pytest.mark.parametrize("flag", [True, False])
def test_booleans_come_back_as_themselves(flag):
    assert convert_ttl_to_seconds(flag) is flag


def test_integer_subclass_comes_back_unchanged():
    class Seconds(int):
        pass

    value = Seconds(5)
    assert convert_ttl_to_seconds(value) is value


@pytest.mark.parametrize(
    ("ttl", "message"),
    [
        (-5, "TTL value cannot be negative. Got -5."),
        (
            2.5,
            "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got 'float'.",
        ),
        (
            None,
            "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got 'NoneType'.",
        ),
        (
            b"5m",
            "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got 'bytes'.",
        ),
        ("", "TTL string cannot be empty. Please provide a value like '2h' or '1d'."),
        ("   ", "TTL string cannot be empty. Please provide a value like '2h' or '1d'."),
        ("-5", "TTL value cannot be negative. Got '-5'."),
        (" -5 ", "TTL value cannot be negative. Got '-5'."),
        ("-0", "TTL value cannot be negative. Got '-0'."),
        ("-", "TTL value cannot be negative. Got '-'."),
        ("-2H", "TTL value cannot be negative. Got '-2h'."),
        ("5ms", "Invalid TTL value: '5m' is not a valid integer."),
        ("h", "Invalid TTL value: '' is not a valid integer."),
        ("1.5h", "Invalid TTL value: '1.5' is not a valid integer."),
        ("10 minutes", "Invalid TTL value: '10 minute' is not a valid integer."),
        ("5.5", f"Invalid TTL format: '5.5'. Must be an integer or end with a valid unit: {UNITS}."),
        ("2x", f"Invalid TTL format: '2x'. Must be an integer or end with a valid unit: {UNITS}."),
        ("2X", f"Invalid TTL format: '2x'. Must be an integer or end with a valid unit: {UNITS}."),
    ],
)
def test_refusals(ttl, message):
    with pytest.raises(ValueError) as caught:
        convert_ttl_to_seconds(ttl)
    assert str(caught.value) == message
    assert type(caught.value) is ValueError


@pytest.mark.parametrize("ttl", ["5ms", "2x"])
def test_conversion_failures_are_raised_without_chaining(ttl):
    with pytest.raises(ValueError) as caught:
        convert_ttl_to_seconds(ttl)
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__ is True


def test_unit_table_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(ttl_module, "TIME_UNIT_TO_SECOND_MAPPING", {"s": 1, "q": 900})
    assert convert_ttl_to_seconds("2q") == 1800
    with pytest.raises(ValueError, match=r"valid unit: 's', 'q'\.$"):
        convert_ttl_to_seconds("2h")
