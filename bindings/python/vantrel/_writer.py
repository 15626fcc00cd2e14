"""Writing tag index files: the format of docs/file-format.md, written the safe way."""

import errno
import operator
import os
import secrets
import struct
import sys
from array import array
from itertools import islice

# Records gathered per write: 1.5 MiB, so that memory stays the same for any input.
_CHUNK = 1 << 16
# The format's constants, restated from vantrel.h (Bindings.PythonFormatConstants holds
# them to it).
_MAGIC = 0x58525456  # the bytes "VTRX"
_VERSION = 1
_HEADER_SIZE = 32
_RECORD_SIZE = 24
_KEY_SIZE = 16
_MAX_RECORDS = 0xFFFFFFFF
_U64_MAX = 0xFFFFFFFFFFFFFFFF
_BIT = {tag: 1 << tag for tag in range(64)}
# Record types whose tags the quick loop reads: iterating them again consumes nothing.
_REITERABLE = frozenset((list, tuple, set, frozenset, range))
_NOT_TAG_LISTS = (str, bytes, bytearray, memoryview)
_END = object()


def _header(count):
    return struct.pack("<II8xQI4x", _MAGIC, _VERSION, count, _RECORD_SIZE)


class _Irregular(Exception):
    """A record the quick loop leaves to the careful one, which names what is wrong."""


def _is_mask(record):
    return hasattr(type(record), "__index__") and not isinstance(record, bool)


def _mask_of_mask(record, ordinal):
    if isinstance(record, bool) or not hasattr(type(record), "__index__"):
        if not isinstance(record, _NOT_TAG_LISTS) and hasattr(type(record), "__iter__"):
            raise TypeError(
                f"record {ordinal}: a list of tags, but the records before it are masks "
                "(give every record as a mask or every record as tags)"
            )
        raise TypeError(f"record {ordinal}: a mask must be an int, not {type(record).__name__}")
    mask = operator.index(record)
    if not 0 <= mask <= _U64_MAX:
        raise ValueError(f"record {ordinal}: mask {mask} does not fit 64 bits")
    return mask


def _mask_of_tags(record, ordinal):
    if _is_mask(record):
        raise TypeError(
            f"record {ordinal}: a mask, but the records before it are lists of tags "
            "(give every record as a mask or every record as tags)"
        )
    if isinstance(record, _NOT_TAG_LISTS) or not hasattr(type(record), "__iter__"):
        raise TypeError(
            f"record {ordinal}: expected an iterable of tag numbers, not {type(record).__name__}"
        )
    mask = 0
    for tag in record:
        if isinstance(tag, bool) or not hasattr(type(tag), "__index__"):
            raise TypeError(
                f"record {ordinal}: a tag number must be an int, not {type(tag).__name__}"
            )
        tag = operator.index(tag)
        if not 0 <= tag <= 63:
            raise ValueError(f"record {ordinal}: tag {tag} is not in 0-63")
        mask |= 1 << tag
    return mask


def _masks_from_masks(chunk, first):
    if set(map(type, chunk)) == {int}:
        try:
            return array("Q", chunk)
        except OverflowError:
            pass  # found and named below
    return array("Q", [_mask_of_mask(r, first + i) for i, r in enumerate(chunk)])


def _masks_from_tags(chunk, first):
    masks = []
    append = masks.append
    bit = _BIT
    try:
        for record in chunk:
            if type(record) not in _REITERABLE:
                raise _Irregular
            mask = 0
            for tag in record:
                if type(tag) is not int:
                    raise _Irregular
                mask |= bit[tag]
            append(mask)
    except (_Irregular, KeyError):
        # Generators and the like are first met here, so none of them was consumed above.
        masks = [_mask_of_tags(r, first + i) for i, r in enumerate(chunk)]
    return array("Q", masks)


def _key_bytes(keys, first):
    if set(map(len, keys)) == {_KEY_SIZE}:
        try:
            joined = b"".join(keys)
        except TypeError:
            joined = b""  # found and named below
        # The total tells a view of 16 wider items from 16 bytes.
        if len(joined) == _KEY_SIZE * len(keys):
            return joined
    parts = []
    for i, key in enumerate(keys):
        try:
            view = memoryview(key).cast("B")
        except TypeError:
            raise TypeError(
                f"record {first + i}: a key must be 16 bytes, not {type(key).__name__}"
            ) from None
        if view.nbytes != _KEY_SIZE:
            raise ValueError(f"record {first + i}: key of {view.nbytes} bytes, not 16")
        parts.append(view)
    return b"".join(parts)


def _temporary_beside(path):
    """Creates an empty file in path's folder, named as the tool names its temporary files
    (.vantrel-tmp-<pid>-<16 hex digits>: recognisable, and as long whatever path's name);
    returns (fd, name)."""
    folder = os.path.dirname(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    flags |= getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
    for _ in range(16):
        name = f".vantrel-tmp-{os.getpid()}-{secrets.randbits(64):016x}"
        candidate = os.path.join(folder, os.fsencode(name) if isinstance(path, bytes) else name)
        try:
            return os.open(candidate, flags, 0o644), candidate
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name next to", path)


def _sync_folder(path):
    """Syncs path's folder on Linux, so that the rename into it survives a power loss."""
    if not sys.platform.startswith("linux"):
        return
    fd = os.open(os.path.dirname(path) or os.curdir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    except OSError as error:
        # Some file systems keep no folder data of their own to sync, and say so.
        if error.errno not in (errno.EINVAL, errno.EROFS):
            raise
    finally:
        os.close(fd)


def _place(temporary, path, overwrite):
    if overwrite:
        try:
            os.replace(temporary, path)
        except PermissionError as error:
            if sys.platform != "win32":
                raise
            raise PermissionError(
                error.errno,
                "cannot replace it: another program has it open (a loaded index file cannot "
                "be replaced until the program that loaded it unloads it or ends)",
                path,
            ) from None
        return
    if sys.platform == "win32":
        os.rename(temporary, path)  # fails if the name is taken
        return
    # A hard link fails if the name is taken, so a file that appeared meanwhile survives.
    try:
        os.link(temporary, path)
    except FileExistsError:
        raise
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV):
            raise
        # File systems without hard links: a short window in which a new file could be lost.
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, "appeared while it was being written", path)
        os.rename(temporary, path)
        return
    os.unlink(temporary)


def write_index(path, records, *, keys=None, overwrite=False):
    """Writes the records to a tag index file at path and returns how many it wrote.

    records is an iterable of records, each either a 64-bit mask (bit n: tag n) or an
    iterable of tag numbers 0-63; every record takes the form of the first. keys, if
    given, is an iterable of 16-byte values, one per record, stored in each record's
    first 16 bytes (which the library never reads); otherwise those bytes are zero.

    The file is written under a temporary name in the same folder (.vantrel-tmp-*), its
    header's record count last, synced to the disk and renamed into place (on Linux the
    folder is synced after), so a reader, or a power loss, leaves the old file or the
    whole new one; an existing file is replaced only with overwrite=True. Records are read and
    written in chunks: a generator of any length takes the same memory.

    A tag outside 0-63, a mask beyond 64 bits, an empty input, more than 2**32 - 1
    records or a key that is not 16 bytes raise ValueError naming the record (counted
    from 0, as queries count them); a record of the wrong type, or in the other form,
    raises TypeError. Nothing is left behind by a failure.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a folder", path)
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(
            errno.EEXIST, "already exists; pass overwrite=True to replace it", path
        )
    records = iter(records)
    keys = None if keys is None else iter(keys)
    fd, temporary = _temporary_beside(path)
    try:
        with open(fd, "wb") as file:
            count = _write_records(file, records, keys)
            # The count goes in last: a file abandoned before this never loads.
            file.seek(0)
            file.write(_header(count))
            file.flush()
            os.fsync(file.fileno())
        _place(temporary, path, overwrite)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    _sync_folder(path)
    return count


def _write_records(file, records, keys):
    file.write(bytes(_HEADER_SIZE))  # all zero until the count is known
    buffer = bytearray(_CHUNK * _RECORD_SIZE)
    words = memoryview(buffer).cast("Q")
    count = 0
    masks_of = None
    while True:
        chunk = list(islice(records, _CHUNK))
        if not chunk:
            break
        if count + len(chunk) > _MAX_RECORDS:
            raise ValueError(
                f"record {_MAX_RECORDS}: an index file holds at most {_MAX_RECORDS} records"
            )
        if masks_of is None:
            masks_of = _masks_from_masks if _is_mask(chunk[0]) else _masks_from_tags
        masks = masks_of(chunk, count)
        if sys.byteorder == "big":
            masks.byteswap()
        n = len(chunk)
        view = words[: 3 * n]
        view[2::3] = masks
        if keys is not None:
            given = list(islice(keys, n))
            if len(given) < n:
                raise ValueError(
                    f"record {count + len(given)}: no key for it (keys ran out; "
                    "give one 16-byte key per record)"
                )
            key_words = memoryview(_key_bytes(given, count)).cast("Q")
            view[0::3] = key_words[0::2]
            view[1::3] = key_words[1::2]
        file.write(memoryview(buffer)[: n * _RECORD_SIZE])
        count += n
    if count == 0:
        raise ValueError("no records: an index file holds at least one")
    if keys is not None and next(keys, _END) is not _END:
        raise ValueError(f"more keys than the {count} records")
    return count
