"""Cache keys from function calls and from file or text content."""

import hashlib
import logging
import os

import pytest

from tovu_datastore.cache_data_store.utils import generate_cache_key, generate_key_from_func


def sha(text: str | bytes) -> str:
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


class Point:
    def __str__(self):
        return "P(1, 2)"


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "hashed"),
    [
        ("f", (1, "a"), {"b": 2}, "f:['1', 'a'][('b', '2')]"),
        ("f", (), {}, "f:[][]"),
        ("f", (), {"b": 2, "a": 1}, "f:[][('a', '1'), ('b', '2')]"),
        ("f", (), {"a": 1, "b": 2}, "f:[][('a', '1'), ('b', '2')]"),
        ("f", (1,), {}, "f:['1'][]"),
        ("f", (), {"x": 1}, "f:[][('x', '1')]"),
        ("f", (None, "it's"), {}, """f:['None', "it's"][]"""),
        ("f", (Point(), [1, "a"]), {}, "f:['P(1, 2)', \"[1, 'a']\"][]"),
        ("f", ("a\\b\n",), {}, "f:['a\\\\b\\n'][]"),
        ("naïve", ("é",), {}, "naïve:['é'][]"),
        (5, (), {}, "5:[][]"),
    ],
)
def test_key_from_func_hashes_the_text_form_of_the_call(name, args, kwargs, hashed):
    key = generate_key_from_func(name, *args, **kwargs)
    assert key == sha(hashed)
    assert len(key) == 64 and key == key.lower()


@pytest.mark.parametrize(
    ("first", "second", "equal"),
    [
        ((("f", 1), {}), (("f", "1"), {}), True),
        ((("f", None), {}), (("f", "None"), {}), True),
        ((("f",), {"a": 1}), (("f",), {"a": "1"}), True),
        ((("f", 1), {}), (("f",), {"x": 1}), False),
        ((("f", object()), {}), (("f", object()), {}), False),
        ((("f", 1), {}), (("g", 1), {}), False),
    ],
)
def test_key_from_func_compares_arguments_by_text_form(first, second, equal):
    (args1, kwargs1), (args2, kwargs2) = first, second
    assert (generate_key_from_func(*args1, **kwargs1) == generate_key_from_func(*args2, **kwargs2)) is equal


def test_key_from_func_refuses_a_keyword_named_func_name():
    with pytest.raises(TypeError):
        generate_key_from_func("f", func_name="g")


@pytest.mark.parametrize(
    ("text", "prefix", "hashed"),
    [
        ("abc", "", "abc"),
        ("bc", "a", "abc"),
        ("c", "ab", "abc"),
        ("", "", ""),
        ("no such file here.txt", "v1:", "v1:no such file here.txt"),
    ],
)
def test_cache_key_of_text(text, prefix, hashed):
    assert generate_cache_key(text, prefix) == sha(hashed)


def test_unencodable_text_raises_without_logging(caplog):
    with pytest.raises(UnicodeEncodeError):
        generate_cache_key("\ud800")
    assert caplog.records == []


@pytest.mark.parametrize("size", [0, 10, 4096, 4096 * 3, 4096 * 2 + 1])
def test_cache_key_of_a_file_hashes_prefix_and_whole_content(tmp_path, size):
    content = os.urandom(size)
    path = tmp_path / "data.bin"
    path.write_bytes(content)
    assert generate_cache_key(str(path), "pre") == sha(b"pre" + content)


def test_files_with_equal_content_give_equal_keys_whatever_the_path_form(tmp_path, monkeypatch):
    (tmp_path / "a.txt").write_bytes(b"same")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.txt").write_bytes(b"same")
    monkeypatch.chdir(tmp_path)
    keys = {generate_cache_key("a.txt"), generate_cache_key(str(tmp_path / "sub" / "b.txt")),
            generate_cache_key("sub/../a.txt")}
    assert keys == {sha(b"same")}
    assert generate_cache_key("a.txt") != sha("a.txt")


@pytest.fixture
def error_log(caplog):
    caplog.set_level(logging.ERROR, logger="tovu_datastore.cache_data_store.utils")
    return caplog


def test_directory_is_logged_and_refused(tmp_path, error_log):
    with pytest.raises(IsADirectoryError) as caught:
        generate_cache_key(str(tmp_path))
    assert [r.getMessage() for r in error_log.records] == [f"Error hashing file {tmp_path}: {caught.value}"]


@pytest.mark.timeout(10)
def test_fifo_is_refused_at_once_instead_of_blocking(tmp_path, error_log):
    # Opening a FIFO for reading waits for a writer; the key must not wait forever.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as caught:
        generate_cache_key(str(fifo))
    assert str(caught.value) == f"Not a regular file: {str(fifo)!r}"
    assert [r.getMessage() for r in error_log.records] == [f"Error hashing file {fifo}: {caught.value}"]


@pytest.mark.timeout(10)
def test_endless_device_is_refused(error_log):
    with pytest.raises(OSError, match="Not a regular file"):
        generate_cache_key("/dev/zero")
    assert error_log.records[0].getMessage().startswith("Error hashing file /dev/zero: ")


def test_symlink_to_a_file_is_hashed_as_its_target(tmp_path):
    (tmp_path / "target").write_bytes(b"content")
    (tmp_path / "link").symlink_to(tmp_path / "target")
    assert generate_cache_key(str(tmp_path / "link")) == sha(b"content")
