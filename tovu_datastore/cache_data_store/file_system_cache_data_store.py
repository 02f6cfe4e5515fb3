"""Cache data store that keeps each entry as a gzip file in a versioned directory."""

import contextlib
import errno
import gzip
import json
import numbers
import os
import pickle
import shutil
import sys
import time
from collections.abc import Mapping
from typing import Any

try:
    import fcntl
except ImportError:  # a system without advisory file locks: stores write without them and remove no expired entry
    fcntl = None

from tovu_core.utils.logger_manager import LoggerManager

from tovu_datastore.cache_data_store.cache_data_store import BaseCacheDataStore, CacheMatchingStrategy

# Suffix of the temporary files that writes go through. It ends in neither entry extension, so no key's entry file
# can have such a name and a listing never takes one for an entry.
_TEMP_SUFFIX = ".tmp"

# How a version directory is opened: for its lock, and for the file operations that have to meet the very directory
# that is locked even when a `clear` removes and recreates it meanwhile.
_DIRECTORY_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0)

# How often `clear` removes the cache directory again when other stores refill or replace a folder of it meanwhile,
# and makes the version directory again when one of its folders is removed as it is made; and how often a write
# makes its version directory again when other stores remove it.
_CLEAR_ATTEMPTS = 5


def _is_entry_name(name: str) -> bool:
    """Tell whether `name`, with an entry extension appended, names a file directly inside the version directory."""
    if "\0" in name or os.sep in name:
        return False
    return not (os.altsep and os.altsep in name)


def _is_plain_name(name: str) -> bool:
    """Tell whether `name` names exactly one entry of a directory, with no way to reach outside it."""
    if name in ("", ".", "..") or "\0" in name or os.sep in name:
        return False
    if os.altsep and os.altsep in name:
        return False
    return not os.path.isabs(name)


class FileSystemCacheDataStore(BaseCacheDataStore):
    """Cache data store that keeps its entries as gzip files on the local file system.

    Each entry is one file, named after its key with the format's extension ("json.gz" or "pkl.gz"), in the
    subdirectory of `cache_dir` named after `cache_version`. The file holds the value under "data" and the expiry
    time (seconds since the epoch, or None for no expiry) under "expire_time". Entries outlive the store: a store
    built later over the same directory, version and format sees them. Building a store removes the directories
    of every other version under `cache_dir`. A store whose version directory is gone (removed so, by a `clear` or
    from outside) reads misses, and its next write makes the directory again, with the folders above it.

    A key becomes a file name once the extension is appended, so it may hold no path separator and no NUL
    character; the empty key, "." and ".." work like any other. Other keys are refused when stored, read as
    misses and skipped by `delete`. Writes go through a temporary file (".<hex>.tmp") that is renamed over the
    entry file, so a reader never meets a half-written entry, nor a miss while another store replaces the entry,
    and a failed or killed write leaves the previous entry in place. A temporary file left by a process killed
    while writing is no entry: listings skip it and `clear` removes it.

    Several stores, in one process or in several, may share a directory. They take turns through an advisory
    lock (`fcntl.flock`) on the version directory itself, which adds no file to it: a write holds the lock shared,
    only across the rename that puts its entry in place, so writes never wait for one another; the removal of an
    expired entry holds it alone, across its check that the file at the path is still the very file it loaded and
    its removal. The loaded file stays open until that check is done, so no other file can have its device and
    inode numbers meanwhile and the check needs no timestamps; it reads no content. A removal never waits: when
    the lock is taken it leaves the expired entry in place, to read as a miss and go with a later lookup. Reads of
    live entries, encoding and writing the temporary file take no lock. So a lookup or listing removes only an
    expired entry, never one written or rewritten meanwhile, and a store killed inside a removal or a write
    leaves every entry in place.

    Files with the entry extension that hold no entry (not a mapping, no "data", an "expire_time" that is neither
    a number nor None) read as misses, are skipped by listings, logged and left in place, as are files that fail
    to load. An expired entry that the process may not remove (a read-only directory or mount) reads as a miss,
    is skipped by listings and logged.

    `clear` and the building of a store take turns through an advisory lock on the directory that holds
    `cache_dir` (`clear` removes and recreates `cache_dir` itself, so that cannot carry it); for a `cache_dir` that
    is a symbolic link, on the directory that holds the directory it names, which `clear` empties and keeps. So two
    `clear` calls at once, or a `clear` beside a store being built, each succeed and leave the cache usable. A write
    that finds its version directory gone takes its turn too before it makes the directory again.

    Not guaranteed: a lookup that has loaded an expired entry returns None even when a newer entry is written
    meanwhile. Other writes do not wait for `clear`: a write that runs while it removes the directory may be
    removed with it; once `clear` has returned, every store writes as before. Writers that take no lock (other
    programs writing the format) are not held off. On a file system that refuses a lock on a directory, and on a
    system without `fcntl`, writes go ahead without it, expired entries stay on disk, read as misses, and a `clear`
    that finds `cache_dir` missing because another `clear` is between its removal and its recreation raises as for a
    missing directory. A process stopped (not killed) inside an expiry removal holds up every write to the version
    directory until it resumes, and one stopped inside a `clear` holds up every other `clear`, the building of
    every store and every write that finds its version directory gone, whose cache directory has the same parent
    directory. A signal handler that writes to the directory while its own thread is inside a removal waits for
    itself, as does one that clears the cache, builds a store or writes to a version directory that is gone while
    its own thread is inside a `clear` or the building of a store; lookups and listings never wait.

    Attributes:
        logger (logging.Logger): The store's logger.
        cache_dir (str): The root directory of the cache.
        cache_version (str): The cache version, the name of the subdirectory that holds the entries.
        current_version_dir (str): The directory that holds the entries of this version.
        serialization_format (str): "json" or "pickle".
        compression_extension (str): The extension of the entry files, "json.gz" or "pkl.gz".
    """

    def __init__(
        self,
        cache_dir: str,
        cache_version: str = "1.0.0",
        serialization_format: str = "json",
        matching_strategy: CacheMatchingStrategy = CacheMatchingStrategy.EXACT,
        fuzzy_distance_ratio: float = 0.05,
    ):
        """Initialize the file-system cache data store.

        Once every argument is accepted, creates `cache_dir` and the version directory where they are missing
        and removes the directories of every other version under `cache_dir`.

        Args:
            cache_dir (str): The root directory of the cache.
            cache_version (str, optional): The cache version, a single directory name; a path object stands for
                its text. Defaults to "1.0.0".
            serialization_format (str, optional): "json" or "pickle". Defaults to "json".
            matching_strategy (CacheMatchingStrategy, optional): The key matching strategy.
                Defaults to CacheMatchingStrategy.EXACT.
            fuzzy_distance_ratio (float, optional): The largest accepted edit distance under the fuzzy strategy,
                as a fraction of the looked-up key's length, between 0 and 1. Defaults to 0.05.

        Raises:
            ValueError: If `cache_version` is not a single directory name, if the serialization format is not
                supported, or if the base refuses the matching strategy or the ratio; in that order, and each
                before anything is created or removed.
        """
        self.logger = LoggerManager().get_logger(self.__class__.__name__)
        if isinstance(cache_version, os.PathLike):
            # A path names the version by its text: checked as such, and compared as such with the names of the
            # folders in the cache directory, so that its own folder is not taken for another version's.
            cache_version = os.fspath(cache_version)
        if isinstance(cache_version, str) and not _is_plain_name(cache_version):
            raise ValueError(f"Invalid cache version: {cache_version!r}. It must be a single directory name.")
        self.cache_dir = cache_dir
        self.cache_version = cache_version
        self.current_version_dir = os.path.join(self.cache_dir, self.cache_version)

        valid_formats = {"json": "json.gz", "pickle": "pkl.gz"}
        if serialization_format not in valid_formats:
            raise ValueError(f"Invalid serialization format: {serialization_format}")
        self.serialization_format = serialization_format
        self.compression_extension = valid_formats[serialization_format]

        super().__init__(matching_strategy, fuzzy_distance_ratio)

        # Nothing is made or removed before every argument is accepted. The directory that holds the cache
        # directory carries the lock that a `clear` takes, so it comes first; made by the path given, so that a
        # link to a directory that is not there (a disk not mounted) makes nothing where it points.
        os.makedirs(os.path.dirname(os.path.abspath(self.cache_dir)), exist_ok=True)
        with _lock_holder(self.cache_dir):
            _make_directories(self.current_version_dir)
            self._safely_clear_other_version()

    def retrieve_all_keys(self) -> list[str]:
        """Retrieve the keys of every live entry, removing the expired entry files on the way.

        Files of the other format, foreign files, entries that cannot be loaded and files that hold no entry are
        skipped and left in place; so are expired entries that cannot be removed now (another store holds the
        directory lock, or the process may not change the directory). A version directory that no longer exists
        holds no keys.

        Returns:
            list[str]: The keys, in the order of the directory listing.
        """
        keys = []
        try:
            names = os.listdir(self.current_version_dir)
        except FileNotFoundError:
            # Another store removed the directory (a `clear` in progress, or a store of another version).
            self.logger.debug(f"Cache directory '{self.current_version_dir}' does not exist, no keys to list")
            return keys

        suffix = f".{self.compression_extension}"
        for name in names:
            file_path = os.path.join(self.current_version_dir, name)
            if not os.path.isfile(file_path):
                self.logger.debug(f"Skipping non-file entry '{name}'")
                continue
            if not name.endswith(suffix):
                self.logger.debug(f"Skipping file entry '{name}' due to invalid extension")
                continue
            key = name.removesuffix(suffix)
            cache_entry = self._load_cache_entry(file_path, key)
            try:
                if not cache_entry:
                    self.logger.debug(f"Skipping file entry '{name}' due to invalid cache entry")
                    continue
                if self._delete_if_expired(cache_entry, key, file_path):
                    self.logger.debug(f"Skipping file entry '{name}' due to expired cache entry")
                    continue
            finally:
                _release(cache_entry)
            keys.append(key)
        return keys

    def delete(self, key: str | list[str]) -> None:
        """Delete the entry of one key or of each key of a list.

        A key with no entry, including one that another store removed meanwhile, is skipped with a warning.
        Every key is handled before a failure is raised.

        Args:
            key (str | list[str]): The key or keys to delete.

        Raises:
            Exception: If any entry could not be deleted; the message lists each such key with its error.
        """
        keys = [key] if isinstance(key, str) else key
        failed_deletions = []
        for k in keys:
            try:
                file_path = self._entry_path(k)
            except ValueError:
                # No entry file can have this name, so there is none to delete.
                self.logger.warning(f"Cache data for key '{k}' does not exist, skipping deletion")
                continue
            if not os.path.exists(file_path):
                self.logger.warning(f"Cache data for key '{k}' does not exist, skipping deletion")
                continue
            try:
                os.remove(file_path)
                self.logger.debug(f"Successfully deleted cache data for key '{k}'")
            except FileNotFoundError:
                # Removed by someone else after the existence test: it is gone all the same.
                self.logger.warning(f"Cache data for key '{k}' does not exist, skipping deletion")
            except Exception as error:
                self.logger.error(f"Failed to delete cache data for key '{k}' due to {error}")
                failed_deletions.append({"key": k, "error": error})

        if failed_deletions:
            raise Exception(f"Failed to delete cache data for keys: {failed_deletions}")

    def clear(self) -> None:
        """Remove the whole cache directory, every version included, and recreate the current version directory.

        A cache directory that is a symbolic link to a directory stays, as does the directory it names: everything
        inside that directory is removed instead. Links found inside the cache are removed as links, never
        followed.

        A `clear` and the building of a store take turns, through a lock on the directory that holds the cache
        directory, so that a `clear` never meets the cache directory missing, nor its folders made again, because
        another `clear` is between its removal and its recreation. Other stores may work in the directory
        meanwhile: a file or folder that one of them removes while `clear` removes it is gone all the same, and a
        folder that their writes refill, or that is removed and made again meanwhile, is removed again, a few
        times, before `clear` gives up with the error. A write that runs meanwhile may be removed with the rest or
        kept.

        Raises:
            FileNotFoundError: If the cache directory, or the directory its link names, does not exist.
            OSError: If the removal fails, or other writes keep refilling a folder of it; the error names the
                folder's full path.
        """
        with _lock_holder(self.cache_dir):
            # A missing cache directory is an error of the caller; what vanishes inside it later is not.
            os.stat(self.cache_dir)
            remove = _remove_contents if _is_link(self.cache_dir) else _remove_tree
            for attempt in range(1, _CLEAR_ATTEMPTS + 1):
                try:
                    remove(self.cache_dir)
                    break
                except OSError as error:
                    if not _met_other_stores(error) or attempt == _CLEAR_ATTEMPTS:
                        raise
                    self.logger.debug(
                        f"Cache directory '{self.cache_dir}' was refilled or made anew while clearing it, trying again"
                    )
            self.logger.debug(f"Successfully cleared cache directory '{self.cache_dir}'")
            _make_directories(self.current_version_dir)
            self.logger.debug(f"Successfully created new cache directory '{self.current_version_dir}'")

    def _safely_clear_other_version(self) -> None:
        """Remove every directory under the cache directory other than the current version's.

        A file or folder in it that another store removes meanwhile (the rename of a write still running in the
        other version, or its own `clear`) is gone all the same. Each failure, and each entry that is not a
        directory, is logged and skipped.
        """
        for name in os.listdir(self.cache_dir):
            if name == self.cache_version:
                continue
            curr_version_dir = os.path.join(self.cache_dir, name)
            try:
                _remove_tree(curr_version_dir)
            except Exception as error:
                self.logger.error(
                    f"Failed to clear other version cache directory '{curr_version_dir}' due to {error}"
                )

    def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Write the entry file of a key, replacing any entry stored under it.

        The record is encoded in full first, then written to a temporary file in the version directory and
        renamed over the entry file. If encoding or writing fails, the previous entry stays as it was. A version
        directory that another store has removed is made again, with the folders above it.

        Args:
            key (str): The cache key, with no path separator and no NUL character.
            value (Any): The value to store.
            ttl (int | None, optional): The time-to-live in seconds; None or 0 means no expiry. Defaults to None.

        Raises:
            ValueError: If the key holds a path separator or a NUL character.
            Exception: Any failure to encode or write the entry, after it is logged; a file error names the
                entry path.
        """
        file_path = self._entry_path(key)
        expire_time = time.time() + ttl if ttl else None
        cache_entry = {"data": value, "expire_time": expire_time}
        try:
            payload = self._encode(cache_entry)
            if payload is not None:
                self._write_atomically(file_path, payload)
        except Exception as error:
            self.logger.error(f"Failed to store cache data in '{file_path}' due to {error}")
            raise

    def _retrieve_exact(self, key: str) -> Any:
        """Retrieve the value stored under exactly this key.

        Args:
            key (str): The cache key.

        Returns:
            Any: The stored value, or None when the entry is missing, invalid or expired, or the key cannot be
                a file name.
        """
        try:
            file_path = self._entry_path(key)
        except ValueError:
            self.logger.debug(f"Cache key '{key}' is not a valid file name, returning None")
            return None
        if not os.path.exists(file_path):
            self.logger.debug(f"Cache data for key '{key}' does not exist, returning None")
            return None
        cache_entry = self._load_cache_entry(file_path, key)
        try:
            if not cache_entry:
                self.logger.debug(f"Cache data for key '{key}' is invalid, returning None")
                return None
            if self._delete_if_expired(cache_entry, key, file_path):
                self.logger.debug(f"Cache data for key '{key}' has expired, returning None")
                return None
            return cache_entry["data"]
        finally:
            _release(cache_entry)

    def _load_cache_entry(self, file_path: str, key: str) -> dict | None:
        """Open, decompress and decode one entry file.

        Args:
            file_path (str): The path of the entry file.
            key (str): The key of the entry, for the log.

        Returns:
            dict | None: The decoded record, or None if the file could not be read or decoded or holds no entry.
                A record that is no mapping, has no "data" or an "expire_time" that is neither a number nor None
                is no entry; an empty one is returned as it is, and its callers take it as invalid.
        """
        if self.serialization_format not in ("json", "pickle"):
            return None
        try:
            return self._read_record(file_path)
        except FileNotFoundError:
            # Removed by another store after the caller found it; not a fault of the file.
            self.logger.debug(f"Cache data for key '{key}' was removed while loading it")
            return None
        except Exception as error:
            self.logger.error(f"Failed to load cache data for key '{key}' due to {error}")
            return None

    def _delete_if_expired(self, cache_entry: dict, key: str, file_path: str) -> bool:
        """Remove the entry file if the record's expiry time has passed.

        Args:
            cache_entry (dict): The decoded record.
            key (str): The key of the entry, for the log.
            file_path (str): The path of the entry file.

        Returns:
            bool: True if the entry has expired, False otherwise. The file is then gone, unless another store has
                written a newer entry under the key meanwhile, another store holds the directory lock, the
                process may not remove it, or the file system refuses the directory lock.
        """
        expire_time = cache_entry.get("expire_time")
        if expire_time is not None and expire_time <= time.time():
            self.logger.debug(f"Cache entry for key '{key}' has expired, deleting it")
            self._remove_expired(file_path, getattr(cache_entry, "identity", None), key)
            return True
        return False

    def _remove_expired(self, file_path: str, identity: tuple | None, key: Any = None) -> None:
        """Remove an expired entry file, unless another store has put a fresh entry at its path meanwhile.

        The check and the removal hold the lock of the version directory alone, while every write holds it shared
        across the rename that puts its entry in place. So no entry can take the path between the two: the file is
        removed only while it is still the very file whose expired entry was loaded, and nothing fresh is ever
        moved or removed. The check compares file identities and reads no content, so the lock is held for two
        system calls only and no decoding runs under it. The removal is housekeeping and never waits: when another
        store holds the lock, the expired entry stays, read as a miss until a later lookup removes it.

        Args:
            file_path (str): The path of the entry file.
            identity (tuple | None): The identity of the file that was loaded, which the caller still holds open;
                None removes nothing.
            key (Any, optional): The key of the entry, for the log.
        """
        if identity is None:
            return
        directory, name = os.path.split(file_path)
        try:
            dir_fd = os.open(directory, _DIRECTORY_FLAGS)
        except FileNotFoundError:
            # The directory went with a `clear`, and the entry with it.
            return
        except OSError as error:
            self._log_kept_expired(key, error, file_path)
            return
        try:
            if not _try_lock_alone(dir_fd):
                # Another store is writing or removing, or the file system takes no lock: writes cannot be held
                # off here, so the expired entry stays on disk and reads keep missing it.
                self.logger.debug(f"Cache entry for key '{key}' has expired and stays until a later lookup")
                return
            try:
                if self._holds_expired_entry(name, dir_fd, identity):
                    os.remove(name, dir_fd=dir_fd)
            except FileNotFoundError:
                # Deleted by another store meanwhile: it is gone all the same.
                pass
            except OSError as error:
                # A directory the process may read but not change (a shared read-only cache, a read-only mount).
                self._log_kept_expired(key, error, file_path)
            finally:
                fcntl.flock(dir_fd, fcntl.LOCK_UN)
        finally:
            os.close(dir_fd)

    def _log_kept_expired(self, key: Any, error: OSError, file_path: str) -> None:
        _name_entry(error, file_path)
        self.logger.warning(f"Failed to delete expired cache data for key '{key}' due to {error}")

    @staticmethod
    def _holds_expired_entry(name: str, dir_fd: int, identity: tuple | None) -> bool:
        """Tell whether the file at `name` is still the very file whose expired entry was loaded.

        Any write, by any store, puts a new file at the path. The loaded file is still open, so its inode cannot be
        freed and its number given to a new file: the same device and inode mean the same expired entry, however
        coarse the file system's timestamps. Its size and times are compared too, for writers that take no lock
        and rewrite the file in place.
        """
        if identity is None:
            return False
        try:
            return _identity(os.stat(name, dir_fd=dir_fd, follow_symlinks=False)) == identity
        except OSError:
            return False

    def _read_record(self, file_path: str) -> Any:
        """Read, decompress and decode one entry file by the store's format; failures reach the caller.

        A record that holds an entry comes back as a `_LoadedEntry`, which tells the identity of the file read and
        keeps it open until released, so that an expiry removal can tell that file from any other. An empty record
        comes back as it is.

        Raises:
            ValueError: If the file decodes to something that is no entry.
        """
        f = open(file_path, "rb")
        try:
            identity = _identity(os.fstat(f.fileno()))
            # The whole file is read and decompressed in one go: entries are decoded in full in any case.
            content = gzip.decompress(f.read())
            if self.serialization_format == "json":
                record = json.loads(content.decode("utf-8"))
            else:
                record = pickle.loads(content)
            if not record:
                f.close()
                return record
            _check_record(record)
            if fcntl is None:
                # No expired entry is removed without the lock, so nothing needs the file's identity.
                f.close()
                return _LoadedEntry(record, None, None)
            # Copying the record reads every item, which a mapping of the pickle format may refuse.
            return _LoadedEntry(record, identity, f)
        except BaseException:
            f.close()
            raise

    def _entry_path(self, key: str) -> str:
        """Return the path of a key's entry file.

        Raises:
            ValueError: If the key holds a path separator or a NUL character, so that no file directly inside
                the version directory can have its name.
        """
        name = f"{key}"
        if not _is_entry_name(name):
            raise ValueError(f"Invalid cache key: {name!r}. It must hold no path separator and no NUL character.")
        return os.path.join(self.current_version_dir, f"{name}.{self.compression_extension}")

    def _encode(self, cache_entry: dict) -> bytes | None:
        """Encode a record as the compressed content of an entry file, or None for an unknown format."""
        if self.serialization_format == "json":
            return gzip.compress(json.dumps(cache_entry).encode("utf-8"), compresslevel=9)
        if self.serialization_format == "pickle":
            return gzip.compress(pickle.dumps(cache_entry), compresslevel=9)
        return None

    def _write_atomically(self, file_path: str, payload: bytes) -> None:
        """Put `payload` at `file_path`, making the version directory again when another store has removed it.

        The building of a store of another version, or a `clear` of any store, removes the version directory, with
        the folders above it in the case of a `clear`. A write that finds it gone makes it again, after any `clear`
        or building of a store that is under way (they take turns through the lock that these hold), so that it
        never refills a folder that they are removing, and writes.
        """
        for attempt in range(1, _CLEAR_ATTEMPTS + 1):
            try:
                self._write_once(file_path, payload)
                return
            except FileNotFoundError:
                if attempt == _CLEAR_ATTEMPTS:
                    raise
            self.logger.debug(f"Cache directory '{self.current_version_dir}' does not exist, creating it again")
            try:
                with _lock_holder(self.cache_dir):
                    _make_directories(self.current_version_dir)
            except OSError as error:
                _name_entry(error, file_path)
                raise

    def _write_once(self, file_path: str, payload: bytes) -> None:
        """Put `payload` at `file_path` in one rename, so readers see either the old file or the new one.

        The content goes to a temporary file beside the entry first, removed again when any step fails. Only the
        rename holds the lock of the version directory, shared with other writes, so that an expiry removal, which
        holds it alone across its check and its removal, never removes the new entry. A file error names the entry
        path, not the temporary file.
        """
        directory, name = os.path.split(file_path)
        temp_name = f".{os.urandom(16).hex()}{_TEMP_SUFFIX}"
        dir_fd = None
        try:
            if fcntl is None:
                _write_by_path(directory, name, temp_name, payload)
                return
            dir_fd = os.open(directory, _DIRECTORY_FLAGS)
            fd = os.open(temp_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666, dir_fd=dir_fd)
            try:
                content = memoryview(payload)
                while content:
                    content = content[os.write(fd, content) :]
            finally:
                os.close(fd)
            # Without a lock (a file system that takes none on a directory) the write goes ahead all the same.
            locked = _lock_shared(dir_fd)
            try:
                os.replace(temp_name, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            finally:
                if locked:
                    fcntl.flock(dir_fd, fcntl.LOCK_UN)
        except BaseException as error:
            if dir_fd is not None:
                _remove_quietly(temp_name, dir_fd)
            if isinstance(error, OSError):
                _name_entry(error, file_path)
            raise
        finally:
            if dir_fd is not None:
                os.close(dir_fd)


def _lock_shared(dir_fd: int) -> bool:
    """Take the lock of an open directory shared with other writes, waiting while a removal holds it; False if the
    system or the file system takes no such lock.

    The lock is advisory and held by the open directory, so store objects of one process exclude one another as
    stores of different processes do. Every store releases the lock outright once its step is done, also when a
    child forked meanwhile shares the open directory. A process that ends while it holds the lock, however it ends,
    releases it with the last descriptor of that open directory: at once, unless a child forked while the lock was
    held shares it, which then keeps the lock until the child exits (or closes its copy).
    """
    if fcntl is None:
        return False
    try:
        fcntl.flock(dir_fd, fcntl.LOCK_SH)
    except OSError:
        return False
    return True


def _try_lock_alone(dir_fd: int) -> bool:
    """Take the lock of an open directory for this store alone if no one holds it, without waiting; False if
    another store holds it or the system or the file system takes no such lock. Released as `_lock_shared` says.
    """
    if fcntl is None:
        return False
    try:
        fcntl.flock(dir_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    return True


def _write_by_path(directory: str, name: str, temp_name: str, payload: bytes) -> None:
    """Put `payload` at the entry `name` of `directory` by paths, through a temporary file and a rename, with no
    lock: the write of a system without advisory file locks, whose directories may not open as files."""
    temp_path = os.path.join(directory, temp_name)
    f = open(temp_path, "xb")
    try:
        # Closing writes what the file still buffers, and may fail as the write itself can.
        with f:
            f.write(payload)
        os.replace(temp_path, os.path.join(directory, name))
    except BaseException:
        _remove_path_quietly(temp_path)
        raise


def _remove_path_quietly(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def _remove_tree(path: str) -> None:
    """Remove a directory tree; anything in it that another process removes meanwhile is gone all the same.

    Raises:
        OSError: The first other failure, such as a folder refilled meanwhile ("Directory not empty"), or a
            `_Replaced` error for a folder that was removed and made again between two of the removal's steps.
    """

    def failed(function, failed_path, error):
        if isinstance(error, FileNotFoundError):
            return
        if isinstance(error, OSError) and error.filename is not None:
            # The removal names a folder deep in the tree by its own name only.
            error.filename = failed_path
        if function is os.path.islink and not os.path.islink(failed_path):
            # `shutil.rmtree` found another directory at the path than the one it had looked at, and takes it for
            # a symbolic link put there meanwhile; with no link at the path, the folder was made anew meanwhile.
            raise _Replaced(failed_path) from error
        raise error

    if sys.version_info >= (3, 12):
        shutil.rmtree(path, onexc=failed)
    else:
        shutil.rmtree(path, onerror=lambda function, failed_path, info: failed(function, failed_path, info[1]))


def _remove_contents(path: str) -> None:
    """Remove everything inside the directory that `path` names, keeping that directory; a symbolic link inside it
    is removed as a link, never followed.

    Raises:
        OSError: As `_remove_tree` says.
    """
    with os.scandir(path) as entries:
        for entry in entries:
            child = os.path.join(path, entry.name)
            try:
                if entry.is_dir(follow_symlinks=False):
                    _remove_tree(child)
                else:
                    os.unlink(child)
            except FileNotFoundError:
                pass


def _is_link(path: str) -> bool:
    """Tell whether `path` (text or a path object) is a symbolic link, also when it is written with a trailing
    separator."""
    path = os.fspath(path)
    return os.path.islink(path.rstrip(os.sep) or path)


class _Replaced(OSError):
    """A folder that was removed and made again while a tree removal went through it."""

    def __init__(self, path: str):
        super().__init__(errno.EEXIST, "Directory was made again while it was being removed", path)


def _met_other_stores(error: OSError) -> bool:
    """Tell whether a failed tree removal met the work of other stores (a folder refilled, or removed and made
    again), which another removal may well get past."""
    return isinstance(error, _Replaced) or error.errno in (errno.ENOTEMPTY, errno.EEXIST)


def _make_directories(path: str) -> None:
    """Make a directory and the folders above it that are missing, again when another process removes one of them
    between the making of one folder and the next.

    Raises:
        OSError: The failure of the last attempt, or any other failure.
    """
    for attempt in range(1, _CLEAR_ATTEMPTS + 1):
        try:
            os.makedirs(path, exist_ok=True)
            return
        except (FileNotFoundError, FileExistsError):
            # FileExistsError: a folder was there when making it failed and gone when it was checked.
            if attempt == _CLEAR_ATTEMPTS:
                raise


def _holder(cache_dir: str) -> str:
    """The directory that holds the cache directory; for a cache directory that is a symbolic link, the one that
    holds the directory it names, so that every store over that directory, by whatever path, takes the same lock."""
    return os.path.dirname(os.path.realpath(cache_dir))


@contextlib.contextmanager
def _lock_holder(cache_dir: str):
    """Hold, alone, the lock of the directory that holds the cache directory, waiting while another store holds
    it: a `clear` and the building of a store take turns through it. The cache directory itself is removed and
    made again by a `clear`, so it cannot carry that lock.

    The lock is advisory and held by the open directory, as `_lock_shared` says. Where the system or the file
    system takes no such lock, or that directory cannot be opened, the work goes ahead without it.
    """
    fd = None
    if fcntl is not None:
        try:
            fd = os.open(_holder(cache_dir), _DIRECTORY_FLAGS)
        except OSError:
            fd = None
    locked = False
    try:
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                locked = True
            except OSError:
                pass
        yield
    finally:
        if fd is not None:
            try:
                if locked:
                    # Released outright: closing alone would leave it held by a child forked meanwhile, which has
                    # a copy of the open directory, for as long as the child lives, against the child itself too.
                    fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)


def _check_record(record: Any) -> None:
    """Refuse a decoded record that is no entry: a record is a mapping that holds "data" and an "expire_time"
    that is a number or None, or none at all.

    Raises:
        ValueError: If the record is no entry.
    """
    if not isinstance(record, Mapping):
        raise ValueError(f"the file holds a {type(record).__name__}, not a cache entry")
    if "data" not in record:
        raise ValueError("the file holds a mapping without 'data', not a cache entry")
    expire_time = record.get("expire_time")
    # A JSON true or false is no number, though Python's bool is a kind of int.
    if expire_time is not None and (isinstance(expire_time, bool) or not isinstance(expire_time, numbers.Real)):
        raise ValueError(f"the expiry time of the file is a {type(expire_time).__name__}, not a number")


def _name_entry(error: OSError, file_path: str) -> None:
    """Make a file error name the entry path alone, as an operation on the entry by its path would have."""
    if error.filename is not None:
        error.filename = file_path
        del error.filename2


def _remove_quietly(name: str, dir_fd: int) -> None:
    """Remove a file of an open directory if it is there."""
    try:
        os.remove(name, dir_fd=dir_fd)
    except OSError:
        pass


class _LoadedEntry(dict):
    """A decoded record, with the identity of the file it was read from, which it keeps open until released."""

    def __init__(self, record: Mapping, identity: tuple | None, file: Any):
        # Set before the record is copied, so that a copy that fails leaves an entry that `__del__` can release.
        self.identity = identity
        self._file = file
        super().__init__(record)

    def release(self) -> None:
        """Close the file the record was read from; its identity then no longer tells it from a new file."""
        file, self._file = self._file, None
        if file is not None:
            file.close()

    def __del__(self) -> None:
        self.release()


def _release(cache_entry: Any) -> None:
    """Close the file that a loaded record holds open, if any."""
    if isinstance(cache_entry, _LoadedEntry):
        cache_entry.release()


def _identity(status: os.stat_result) -> tuple:
    """What tells one file from another, as long as one of them is held open: its device and inode numbers, as a
    number is given to a new file only once the file that had it is gone and no longer open anywhere. Size,
    modification and change times tell a file rewritten in place by a writer that takes no lock, as far as the
    file system's timestamps can."""
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns
