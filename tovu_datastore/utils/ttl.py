"""Utility functions for the cache data store TTL (Time To Live) operations."""

TIME_UNIT_TO_SECOND_MAPPING = {
    "s": 1,
    "m": 60,
    "h": 3600,
    "d": 86400,
    "w": 604800,
    "y": 31536000,
}


def convert_ttl_to_seconds(ttl: str | int) -> int:
    """Convert TTL (time-to-live) string with time units to seconds.

    Supported units are "s" (seconds), "m" (minutes), "h" (hours), "d" (days), "w" (weeks) and "y" (years).
    White space around the text and letter case are ignored; text without a unit is read as seconds.

    Args:
        ttl (str | int): The time-to-live, as whole seconds or as text such as "2h" or "1d".

    Returns:
        int: The time-to-live in seconds. An integer is returned unchanged.

    Raises:
        ValueError: If the value is negative, empty, malformed or of another type.
    """
    if isinstance(ttl, int):
        if ttl < 0:
            raise ValueError(f"TTL value cannot be negative. Got {ttl!r}.")
        return ttl

    if not isinstance(ttl, str):
        raise ValueError(
            "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. "
            f"Got {type(ttl).__name__!r}."
        )

    ttl = ttl.strip().lower()

    if not ttl:
        raise ValueError("TTL string cannot be empty. Please provide a value like '2h' or '1d'.")

    if ttl.startswith("-"):
        raise ValueError(f"TTL value cannot be negative. Got {ttl!r}.")

    unit = ttl[-1]
    if unit not in TIME_UNIT_TO_SECOND_MAPPING:
        try:
            return int(ttl)
        except ValueError:
            valid_units = ", ".join(f"'{key}'" for key in TIME_UNIT_TO_SECOND_MAPPING)
            raise ValueError(
                f"Invalid TTL format: {ttl!r}. Must be an integer or end with a valid unit: {valid_units}."
            ) from None

    number = ttl[:-1]
    try:
        return int(number) * TIME_UNIT_TO_SECOND_MAPPING[unit]
    except ValueError:
        raise ValueError(f"Invalid TTL value: {number!r} is not a valid integer.") from None
