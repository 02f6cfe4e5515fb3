"""Cache key generation: SHA-256 keys from a function call or from a file's or a text's content."""

import hashlib
import os
from typing import Any

from tovu_core.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


def generate_cache_key(input_: str, key_prefix: str = "") -> str:
    """Generate a cache key from a file's content or from a text.

    When `input_` names an existing path, the key is the digest of `key_prefix` followed by the file's bytes;
    otherwise it is the digest of `key_prefix` followed by the text itself.

    Args:
        input_ (str): A file path or plain text.
        key_prefix (str, optional): Text hashed in before the content. Defaults to "".

    Returns:
        str: The SHA-256 hexadecimal digest, 64 lowercase characters.

    Raises:
        Exception: Any error of opening or reading an existing path, after it is logged. A path that names
            neither a regular file nor a directory (a FIFO, a device, a socket) is refused with an `OSError`
            rather than read, since reading it could block or never end.
    """
    hash_object = hashlib.sha256()
    hash_object.update(key_prefix.encode("utf-8"))

    if os.path.exists(input_):
        try:
            # Opening a FIFO waits for a writer and a device such as /dev/zero never reaches its end, so only
            # regular files are read; a directory goes on to `open`, which refuses it, and so does a path that
            # has vanished meanwhile.
            if not (os.path.isfile(input_) or os.path.isdir(input_)) and os.path.exists(input_):
                raise OSError(f"Not a regular file: {input_!r}")
            with open(input_, "rb") as file:
                for block in iter(lambda: file.read(4096), b""):
                    hash_object.update(block)
            return hash_object.hexdigest()
        except Exception as error:
            logger.error(f"Error hashing file {input_}: {error}")
            raise

    hash_object.update(input_.encode("utf-8"))
    return hash_object.hexdigest()


def generate_key_from_func(func_name: str, *args: Any, **kwargs: Any) -> str:
    """Generate a cache key from a function name and the arguments of one call.

    The arguments enter the key through their text forms; keyword arguments are sorted by name, so the order
    in which they are written has no effect.

    Args:
        func_name (str): The name of the function.
        *args (Any): The positional arguments of the call.
        **kwargs (Any): The keyword arguments of the call.

    Returns:
        str: The SHA-256 hexadecimal digest, 64 lowercase characters.
    """
    hash_object = hashlib.sha256()
    args_str = str([str(arg) for arg in args])
    kwargs_str = str(sorted((name, str(value)) for name, value in kwargs.items()))
    hash_object.update(f"{func_name}:{args_str}{kwargs_str}".encode("utf-8"))
    return hash_object.hexdigest()
