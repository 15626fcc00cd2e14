"""Writing tag index files, with their sidecar and key table, as `vantrel create` does."""

from __future__ import annotations

import errno
import operator
import os
import secrets
import sys
from array import array
from itertools import accumulate, islice
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Union

from . import _formats as F

# Records gathered per write: 1.5 MiB, so that memory stays the same for any input.
_CHUNK = 1 << 16
# The format's constants, restated from vantrel.h in _formats (Bindings.PythonFormatConstants
# holds them to it).
_MAGIC = F.INDEX_MAGIC
_VERSION = F.INDEX_VERSION
_HEADER_SIZE = F.HEADER_SIZE
_RECORD_SIZE = F.RECORD_SIZE
_KEY_SIZE = F.KEY_SIZE
_MAX_RECORDS = F.MAX_RECORDS
_U64_MAX = F.U64_MAX
_BIT = {tag: 1 << tag for tag in range(64)}
# Record types whose tags the quick loop reads: iterating them again consumes nothing.
_REITERABLE = frozenset((list, tuple, set, frozenset, range))
_NOT_TAG_LISTS = (str, bytes, bytearray, memoryview)
_END = object()
_INTEGER_FORMATS = frozenset("qQlLnN")

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class _Irregular(Exception):
    """A record the quick loop leaves to the careful one, which names what is wrong."""


def _is_mask(record: Any) -> bool:
    # A NumPy array has __index__ too, but only its 0-d kind stands for one integer.
    return (
        hasattr(type(record), "__index__")
        and not isinstance(record, bool)
        and getattr(record, "ndim", 0) == 0
    )


def _mask_of_mask(record: Any, ordinal: int) -> int:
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


def _masks_from_masks(chunk: List[Any], first: int, names: "_Names") -> array:
    if set(map(type, chunk)) == {int}:
        try:
            return array("Q", chunk)
        except OverflowError:
            pass  # found and named below
    return array("Q", [_mask_of_mask(r, first + i) for i, r in enumerate(chunk)])


class _Names:
    """Which bit each tag name has, and whether the records name their tags or number
    them (decided by the first tag met; every record then takes that form)."""

    def __init__(
        self, fixed: Optional[List[str]], kept: Optional[List[str]], ignore_others: bool
    ) -> None:
        # fixed: tag_names=, an unknown name is an error unless ignore_others; kept:
        # most_common=, the others are left out.
        given = fixed if fixed is not None else kept
        self.names: List[str] = list(given or [])
        self.bits: Dict[str, int] = {name: 1 << bit for bit, name in enumerate(self.names)}
        self.fixed = fixed is not None
        self.kept = kept is not None or (fixed is not None and ignore_others)
        self.form: Optional[str] = "names" if kept is not None else None

    def mask_of(self, record: Any, ordinal: int) -> int:
        if _is_mask(record):
            raise TypeError(
                f"record {ordinal}: a mask, but the records before it are lists of tags "
                "(give every record as a mask or every record as tags)"
            )
        if isinstance(record, _NOT_TAG_LISTS) or not hasattr(type(record), "__iter__"):
            raise TypeError(
                f"record {ordinal}: expected an iterable of tag names or numbers, "
                f"not {type(record).__name__}"
            )
        mask = 0
        for tag in record:
            if isinstance(tag, str):
                mask |= self._name_bit(tag, ordinal)
                continue
            if isinstance(tag, bool) or not hasattr(type(tag), "__index__"):
                raise TypeError(
                    f"record {ordinal}: a tag must be a name (str) or a number (int), "
                    f"not {type(tag).__name__}"
                )
            if self.form == "names":
                raise TypeError(
                    f"record {ordinal}: tag number {tag!r}, but the records before it name "
                    "their tags (give every tag as a name or every tag as a number)"
                )
            self.form = "numbers"
            tag = operator.index(tag)
            if not 0 <= tag <= 63:
                raise ValueError(f"record {ordinal}: tag {tag} is not in 0-63")
            mask |= 1 << tag
        return mask

    def _name_bit(self, name: str, ordinal: int) -> int:
        if self.form == "numbers":
            raise TypeError(
                f"record {ordinal}: tag name {name!r}, but the records before it number "
                "their tags (give every tag as a name or every tag as a number)"
            )
        self.form = "names"
        bit = self.bits.get(name)
        if bit is not None:
            return bit
        why = F.check_tag_name(name)
        if why is not None:
            raise ValueError(f"record {ordinal}: {why}")
        if self.kept:
            return 0  # not among the most common: left out
        if self.fixed:
            closest = ", ".join(F.closest_names(name, self.names)) or "none"
            raise ValueError(f"record {ordinal}: {name!r} is not in tag_names (closest: {closest})")
        if len(self.names) == F.MAX_TAG_NAMES:
            raise ValueError(
                f"record {ordinal}: {name!r} would be the 65th tag name: an index file has "
                "64 tags (bits 0 to 63); most_common=64 keeps the 64 most common names"
            )
        self.bits[name] = 1 << len(self.names)
        self.names.append(name)
        return self.bits[name]

    def masks(self, chunk: List[Any], first: int) -> array:
        masks: List[int] = []
        append = masks.append
        try:
            if self.form == "names":
                bits = self.bits
                for record in chunk:
                    if type(record) not in _REITERABLE:
                        raise _Irregular
                    mask = 0
                    for name in record:
                        mask |= bits[name]  # a number or a new name: KeyError
                    append(mask)
            elif self.form == "numbers":
                bit = _BIT
                for record in chunk:
                    if type(record) not in _REITERABLE:
                        raise _Irregular
                    mask = 0
                    for tag in record:
                        if type(tag) is not int:
                            raise _Irregular
                        mask |= bit[tag]
                    append(mask)
            else:
                raise _Irregular
        except (_Irregular, KeyError):
            # Generators and the like are first met here, so none of them was consumed above.
            masks = [self.mask_of(r, first + i) for i, r in enumerate(chunk)]
        return array("Q", masks)


def _most_common(records: Iterable[Any], most: int) -> "tuple[Iterator[int], List[str]]":
    """The records' masks, and the `most` names that the most records carry (ties by first
    appearance), in that order. The names have to be counted before any bit is given, so
    the records are held meanwhile: as name numbers in an array, 4 bytes a tag."""
    ids = array("I")
    ends = array("Q")
    number: Dict[str, int] = {}
    counts: List[int] = []
    for ordinal, record in enumerate(records):
        if isinstance(record, _NOT_TAG_LISTS) or not hasattr(type(record), "__iter__"):
            raise TypeError(
                f"record {ordinal}: expected an iterable of tag names (most_common= counts "
                f"names), not {type(record).__name__}"
            )
        seen = set()
        for name in record:  # in the record's order: ties go by first appearance
            if not isinstance(name, str):
                raise TypeError(
                    f"record {ordinal}: most_common= counts tag names, and this record holds "
                    f"a {type(name).__name__}"
                )
            if name in seen:
                continue
            seen.add(name)
            i = number.get(name)
            if i is None:
                why = F.check_tag_name(name)
                if why is not None:
                    raise ValueError(f"record {ordinal}: {why}")
                i = number[name] = len(counts)
                counts.append(0)
            counts[i] += 1
            ids.append(i)
        ends.append(len(ids))
    kept = sorted(range(len(counts)), key=lambda i: (-counts[i], i))[:most]
    names = list(number)
    bit_of = [0] * len(counts)
    for bit, i in enumerate(kept):
        bit_of[i] = 1 << bit

    def masks() -> Iterator[int]:
        start = 0
        for end in ends:
            mask = 0
            for i in ids[start:end]:
                mask |= bit_of[i]
            yield mask
            start = end

    return masks(), [names[i] for i in kept]


class _KeyWriter:
    """Turns each chunk's keys into the records' 16 bytes, and text keys into the key table."""

    def __init__(self, key_format: Optional[str], open_table) -> None:
        self.format = key_format
        self.open_table = open_table
        self.table: Any = None
        self.offset = F.HEADER_SIZE

    def chunk(self, keys: List[Any], first: int) -> array:
        if self.format is None:
            try:
                self.format = F.infer_key_format(keys[0])
            except TypeError as error:
                raise TypeError(f"record {first}: {error}") from None
        if self.format != "text":
            words = array("Q", self._inline(keys, first))
            if sys.byteorder == "big":
                words.byteswap()  # back to numbers: the block swaps every word again
            return words
        if self.table is None:
            self.table = self.open_table()
            self.table.write(bytes(F.HEADER_SIZE))
        try:
            raws = [key.encode("utf-8") for key in keys]
        except (AttributeError, UnicodeEncodeError):
            raws = []
            for i, key in enumerate(keys):
                try:
                    raws.append(F.text_key(key))
                except (TypeError, ValueError) as error:
                    raise type(error)(f"record {first + i}: {error}") from None
        lengths = array("Q", map(len, raws))
        offsets = array("Q", accumulate(lengths, initial=self.offset))
        self.offset = offsets.pop()
        self.table.write(b"".join(raws))
        words = array("Q", bytes(16 * len(keys)))
        words[0::2] = offsets
        words[1::2] = lengths
        return words

    def _inline(self, keys: List[Any], first: int) -> bytes:
        assert self.format is not None
        if self.format == "u64" and set(map(type, keys)) == {int}:
            try:
                values = array("Q", keys)
                words = array("Q", bytes(16 * len(keys)))
                words[0::2] = values
                if sys.byteorder == "big":
                    words.byteswap()  # the bytes the record holds
                return words.tobytes()
            except OverflowError:
                pass  # found and named below
        kinds = set(map(type, keys))
        if self.format == "hex" and kinds == {bytes} and set(map(len, keys)) == {F.KEY_SIZE}:
            return b"".join(keys)
        if self.format == "uuid" and kinds == {F.uuid.UUID}:
            return b"".join([key.bytes for key in keys])
        parts = []
        for i, key in enumerate(keys):
            try:
                parts.append(F.inline_key(self.format, key))
            except (TypeError, ValueError) as error:
                raise type(error)(f"record {first + i}: {error}") from None
        return b"".join(parts)


def _mask_buffer(records: Any) -> Optional[Any]:
    """A 1-D view of 64-bit integers when records is such a buffer (a NumPy array, an
    array.array, a memoryview), else None; other buffers raise TypeError."""
    if isinstance(records, (list, tuple, str, bytes, bytearray, range)):
        if isinstance(records, (str, bytes, bytearray)):
            raise TypeError(
                f"records must be an iterable of records, not {type(records).__name__} "
                "(masks in a buffer: 64-bit integers)"
            )
        return None
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(records, numpy.ndarray):
        if records.ndim != 1:
            raise TypeError(f"masks as an array must be 1-D, not of shape {records.shape}")
        if records.dtype.kind not in "iu":
            if records.dtype.kind == "O":
                return None  # Python objects: read one by one
            raise TypeError(f"masks as an array must be integers, not {records.dtype}")
        if records.dtype.kind == "i" and records.dtype.itemsize < 8:
            # Narrower signed integers cannot stand for bit 63; negatives are no masks.
            if records.size and int(records.min()) < 0:
                first = int(numpy.argmax(records < 0))
                raise ValueError(f"record {first}: mask {int(records[first])} does not fit 64 bits")
        return records
    try:
        view = memoryview(records)
    except TypeError:
        return None
    form = view.format.lstrip("@=<>!")
    if view.ndim != 1 or view.itemsize != 8 or form not in _INTEGER_FORMATS:
        raise TypeError(
            f"masks in a buffer must be 1-D 64-bit integers, not format {view.format!r} "
            f"of {view.itemsize} bytes in {view.ndim} dimensions"
        )
    return view


def _buffer_chunk(source: Any, start: int, stop: int) -> array:
    """Records start to stop of a mask buffer as an array of native 64-bit words."""
    part = source[start:stop]
    order = source.format[:1]
    words = array("Q")
    words.frombytes(part.cast("B") if part.c_contiguous else part.tobytes())
    if order in (">", "!") if sys.byteorder == "little" else order == "<":
        words.byteswap()
    return words


def _temporary_beside(path: str) -> "tuple[int, str]":
    """Creates an empty file in path's folder under a name of its own, of a fixed length
    whatever path's, so that a name of 255 bytes still works; returns (fd, name)."""
    folder = os.path.dirname(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    flags |= getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
    for _ in range(100):
        candidate = os.path.join(folder, f".vantrel-tmp-{os.getpid()}-{secrets.token_hex(8)}")
        try:
            return os.open(candidate, flags, 0o644), candidate
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name next to", path)


def _place(temporary: str, path: str, overwrite: bool) -> None:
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
        raise FileExistsError(
            errno.EEXIST, "appeared while it was being written; it was left as it is", path
        ) from None
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV):
            raise
        # File systems without hard links: a short window in which a new file could be lost.
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, "appeared while it was being written", path)
        os.rename(temporary, path)
        return
    os.unlink(temporary)


def _sync_folder(path: str) -> None:
    """Syncs path's folder on Linux, so that the renames into it survive a power loss."""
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


def _check_name_length(path: str, what: str) -> None:
    """Refuses, before anything is placed, a companion file whose name the folder cannot
    hold (OUT may be up to 255 bytes; OUT.meta.json then cannot be)."""
    folder = os.path.dirname(path) or "."
    try:
        most = os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):
        most = 255
    length = len(os.fsencode(os.path.basename(path)))
    if length > most:
        raise OSError(
            errno.ENAMETOOLONG,
            f"the {what}'s name would be {length} bytes, more than the folder takes ({most}); "
            "a shorter index file name",
            path,
        )


def _check_names(tag_names: Any) -> List[str]:
    if isinstance(tag_names, (str, bytes)) or not hasattr(type(tag_names), "__iter__"):
        raise TypeError(f"tag_names must be a list of names, not {type(tag_names).__name__}")
    names = list(tag_names)
    if len(names) > F.MAX_TAG_NAMES:
        raise ValueError(
            f"tag_names has {len(names)} names; an index file has 64 tags (bits 0 to 63)"
        )
    seen: Dict[str, int] = {}
    for bit, name in enumerate(names):
        why = F.check_tag_name(name)
        if why is not None:
            raise (TypeError if not isinstance(name, str) else ValueError)(
                f"tag_names[{bit}]: {why}"
            )
        if name in seen:
            raise ValueError(f"tag_names[{bit}]: {name!r} is already the name of bit {seen[name]}")
        seen[name] = bit
    return names


def write_index(
    path: PathLike,
    records: Iterable[Any],
    *,
    keys: Optional[Iterable[Any]] = None,
    tag_names: Optional[Sequence[str]] = None,
    most_common: Optional[int] = None,
    key_format: Optional[str] = None,
    other_tags: str = "error",
    overwrite: bool = False,
) -> int:
    """Writes the records to an index file at path, with its sidecar and key table as
    `vantrel create` writes them, and returns how many records it wrote.

    records is one of:

    - an iterable of lists of tag names (str): each new name takes the next bit, in order
      of first appearance, as `create --tag-names` gives them;
    - an iterable of lists of tag numbers 0-63;
    - an iterable of 64-bit masks (bit n: tag n), ints or NumPy integers;
    - a buffer of 64-bit integers as masks: a 1-D NumPy integer array, an array.array('Q'),
      a memoryview. These are written in blocks, with no Python work per record. Signed
      64-bit values are taken as their bits (-1 is every tag).

    Every record takes the form of the first that shows one. A record may be any iterable
    (list, tuple, set, generator); a tag given twice counts once.

    tag_names fixes the bits: name n has bit n, and a record naming another name is an
    error, or left out with other_tags="ignore" (`--tags-file FILE --other-tags ignore`).
    Given with numbers or masks, it names their bits in the sidecar. most_common=N
    (1 to 64) keeps the N names that the most records carry (ties by first appearance),
    giving them bits in that order, and leaves the other names out, as
    `create --most-common N`; it holds the records while it counts (4 bytes a tag).

    keys, if given, has one key per record, in key_format: "text" (str of any length, or
    UTF-8 bytes; kept in the key table path + ".keys"), "u64" (int 0 to 2**64 - 1),
    "uuid" (uuid.UUID, its text or 16 bytes) or "hex" (1 to 16 bytes, or their hex
    digits). Without key_format the first key decides: str is text, int u64, uuid.UUID
    uuid, bytes hex. A NumPy array of keys is read as its values.

    With names or keys, the sidecar path + ".meta.json" says what the bits and keys mean;
    it and the key table carry the index's new random file id, so that a reader knows
    they belong to it. A sidecar or key table left from an earlier file of that name is
    replaced or removed.

    Each file is written under a temporary name (.vantrel-tmp-PID-HEX) in path's folder,
    synced, and renamed into place (key table, index, sidecar; then the folder is
    synced), so a reader finds the old file or the whole new one. An existing index file
    is replaced only with overwrite=True. Records are read and written in chunks: a
    generator of any length takes the same memory (but for most_common=).

    Afterwards this process's cache is cleared (clear_cache(): the counters start again
    from 0), so that no query is answered from a file that was replaced, and every open
    Index of path reads the new file on its next query. On Windows, where a mapped file
    cannot be replaced, the cache is cleared before the rename too; an open Index that
    reads keys maps the file as well: close() it first.

    Errors name the record (counted from 0, as queries count them): ValueError for a tag
    outside 0-63, a mask beyond 64 bits, a name that cannot be one, a 65th name, a key
    that does not fit its format, keys that run out or are left over, no records, or more
    than 2**32 - 1; TypeError for a record or key of the wrong type or form;
    FileExistsError, IsADirectoryError and other OSErrors for the files. Nothing is left
    behind by a failure.
    """
    path = os.fsdecode(os.fspath(path))
    if key_format is not None and key_format not in F.KEY_FORMATS:
        raise ValueError(f"key_format {key_format!r} is none of text, u64, uuid, hex")
    fixed = None if tag_names is None else _check_names(tag_names)
    if other_tags not in ("error", "ignore"):
        raise ValueError(f"other_tags {other_tags!r} is neither 'error' nor 'ignore'")
    if other_tags == "ignore" and fixed is None:
        raise ValueError(
            'other_tags="ignore" leaves out the names tag_names does not list; '
            "give tag_names too"
        )
    if most_common is not None:
        if isinstance(most_common, bool) or not hasattr(type(most_common), "__index__"):
            raise TypeError(f"most_common must be an int, not {type(most_common).__name__}")
        most_common = operator.index(most_common)
        if not 1 <= most_common <= F.MAX_TAG_NAMES:
            raise ValueError(f"most_common = {most_common} is not in 1 to 64 (one name per bit)")
        if fixed is not None:
            raise ValueError("give tag_names or most_common, not both")
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a folder", path)
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, "no such folder to write the index file in", folder)
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(
            errno.EEXIST, "already exists; pass overwrite=True to replace it", path
        )
    if isinstance(keys, (str, bytes, bytearray)):
        raise TypeError(
            f"keys must be an iterable of keys, one per record, not one {type(keys).__name__}"
        )
    buffer_source = _mask_buffer(records)
    kept = None
    if most_common is not None:
        if buffer_source is not None:
            raise TypeError("most_common= counts tag names; these records are masks")
        records, kept = _most_common(records, most_common)
    names = _Names(fixed, kept, other_tags == "ignore")
    keys = None if keys is None else iter(keys)
    temporaries: List[str] = []
    opened: List[Any] = []
    placed = False
    from . import _replaced

    def open_temporary():
        fd, name = _temporary_beside(path)
        temporaries.append(name)
        file = open(fd, "wb")
        opened.append(file)
        return file

    try:
        index = open_temporary()
        key_writer = _KeyWriter(key_format, open_temporary)
        if buffer_source is not None:
            count = _write_buffer(index, buffer_source, keys, key_writer)
        else:
            count = _write_records(index, iter(records), names, keys, key_writer)
        file_id = 0
        while file_id == 0:
            file_id = secrets.randbits(64)
        named = names.form == "names" or fixed is not None
        described = named or keys is not None
        key_table = os.path.basename(path) + ".keys" if key_writer.table is not None else None
        sidecar = None
        if described:
            sidecar = F.encode_sidecar(
                file_id, count, names.names if named else None, key_writer.format, key_table
            )
            _check_name_length(F.sidecar_path(path), "sidecar")
            if key_table is not None:
                _check_name_length(F.key_table_path(path), "key table")
            if len(sidecar) > F.SIDECAR_LIMIT:
                raise ValueError(
                    f"the sidecar would be {len(sidecar)} bytes; readers take at most "
                    f"{F.SIDECAR_LIMIT} (shorter tag names)"
                )
        # The headers go in last: a file abandoned before this never loads.
        index.seek(0)
        index.write(F.index_header(count, file_id))
        files = [(index, path)]
        if key_writer.table is not None:
            key_writer.table.seek(0)
            key_writer.table.write(F.key_table_header(count, file_id))
            files.insert(0, (key_writer.table, F.key_table_path(path)))
        if sidecar is not None:
            files.append((open_temporary(), F.sidecar_path(path)))
            files[-1][0].write(sidecar)
        for file, _ in files:
            file.flush()
            os.fsync(file.fileno())
            file.close()
        if sys.platform == "win32" and overwrite and os.path.lexists(path):
            # Windows cannot replace a file that is mapped: this process's cache lets go first.
            _replaced()
        temporary_of = {id(file): name for file, name in zip(opened, temporaries)}
        for file, final in files:
            _place(temporary_of[id(file)], final, overwrite or final != path)
            temporaries.remove(temporary_of[id(file)])
            placed = True
        # Whatever of an earlier file's company the new one does not replace.
        for stale, ours in ((F.key_table_path(path), key_table), (F.sidecar_path(path), sidecar)):
            if ours is None and os.path.isfile(stale):
                os.unlink(stale)
        _sync_folder(path)
    except BaseException:
        if placed:
            _replaced()  # a file is in place: the cache must not answer from an old one
        for file in opened:
            try:
                file.close()
            except OSError:
                pass
        for temporary in temporaries:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        raise
    _replaced()
    return count


def _next_keys(keys: Any, n: int, first: int) -> List[Any]:
    given = list(islice(keys, n))
    if len(given) < n:
        raise ValueError(
            f"record {first + len(given)}: no key for it (keys ran out; give one key per record)"
        )
    return given


def _write_records(file, records, names: _Names, keys, key_writer: _KeyWriter) -> int:
    file.write(bytes(F.HEADER_SIZE))  # all zero until the count is known
    # An array, not a memoryview: its strided assignment copies twice as fast.
    words = array("Q", bytes(_CHUNK * F.RECORD_SIZE))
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
            masks_of = (
                (lambda c, f: _masks_from_masks(c, f, names))
                if _is_mask(chunk[0])
                else (names.masks)
            )
        n = len(chunk)
        words[2 : 3 * n : 3] = masks_of(chunk, count)
        if keys is not None:
            key_words = key_writer.chunk(_next_keys(keys, n, count), count)
            words[0 : 3 * n : 3] = key_words[0::2]
            words[1 : 3 * n : 3] = key_words[1::2]
        _write_words(file, words, n)
        count += n
    if count == 0:
        raise ValueError("no records: an index file holds at least one")
    if keys is not None and next(keys, _END) is not _END:
        raise ValueError(f"more keys than the {count} records")
    return count


def _write_words(file, words: array, n: int) -> None:
    if sys.byteorder == "big":
        block = array("Q", words[: 3 * n])
        block.byteswap()
        file.write(block)
    else:
        file.write(memoryview(words)[: 3 * n])


def _write_buffer(file, source, keys, key_writer: _KeyWriter) -> int:
    total = len(source)
    if total == 0:
        raise ValueError("no records: an index file holds at least one")
    if total > _MAX_RECORDS:
        raise ValueError(
            f"record {_MAX_RECORDS}: an index file holds at most {_MAX_RECORDS} records"
        )
    file.write(bytes(F.HEADER_SIZE))
    numpy = sys.modules.get("numpy")
    if numpy is not None and not isinstance(source, numpy.ndarray):
        source = numpy.asarray(source)  # a view of the same memory, its format understood
    if numpy is not None:
        # NumPy's strided copy: 6 ns a record less than the array's (135 against 60
        # million records a second into the page cache, without the sync).
        block = numpy.zeros((_CHUNK, 3), dtype="<u8")
        for start in range(0, total, _CHUNK):
            n = min(_CHUNK, total - start)
            block[:n, 2] = source[start : start + n]
            if keys is not None:
                key_words = numpy.frombuffer(
                    key_writer.chunk(_next_keys(keys, n, start), start), dtype=numpy.uint64
                )
                block[:n, 0] = key_words[0::2]
                block[:n, 1] = key_words[1::2]
            file.write(block[:n])
        if keys is not None and next(keys, _END) is not _END:
            raise ValueError(f"more keys than the {total} records")
        return total
    words = array("Q", bytes(_CHUNK * F.RECORD_SIZE))
    for start in range(0, total, _CHUNK):
        stop = min(start + _CHUNK, total)
        n = stop - start
        words[2 : 3 * n : 3] = _buffer_chunk(source, start, stop)
        if keys is not None:
            key_words = key_writer.chunk(_next_keys(keys, n, start), start)
            words[0 : 3 * n : 3] = key_words[0::2]
            words[1 : 3 * n : 3] = key_words[1::2]
        _write_words(file, words, n)
    if keys is not None and next(keys, _END) is not _END:
        raise ValueError(f"more keys than the {total} records")
    return total
