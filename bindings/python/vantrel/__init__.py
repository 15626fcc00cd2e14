"""Ranking queries over tag index files, through the Vantrel library.

    import vantrel
    vantrel.write_index("tags.vtrx", [["web", "python"], ["games"]], keys=["pkg-a", "pkg-b"])
    with vantrel.Index("tags.vtrx") as index:          # loaded, with its names and keys
        for match in index.query(["python", "web"], 10):
            print(match.key, match.score)               # pkg-a 2

    vantrel.top_tags("tags.vtrx", [0, 2], 10)           # [(ordinal, score), ...]

The library is the one named by the environment variable VANTREL_LIBRARY (a file path),
else one placed beside this package's __init__.py, else the one installed with this package
(`cmake --install`: the prefix's lib/, the Windows SDK's bin/), else whatever the system's
loader finds (libvantrel.so.1 on Linux, Vantrel.dll on Windows). It is loaded on first use.

The package calls the library through ctypes. On Linux with CPython 3.11 or later it also
uses its compiled half, vantrel._native (the file VANTREL_NATIVE names, else the one placed
beside __init__.py; VANTREL_NATIVE=off does without it), which makes Index.query's call and
its Match tuples in one step and runs a shard set's calls on threads of its own; answers are
the same either way. native_path says which file was loaded, or None.

Every function may be called from any thread; ctypes releases the interpreter lock during
the call, so queries from several threads run in parallel. NumPy is optional: NumPy
integers and arrays are taken wherever ints and buffers are, and Index.query_arrays can
answer in NumPy arrays.
"""

from __future__ import annotations

import ctypes
import mmap
import operator
import os
import struct
import sys
import threading
import uuid
import warnings
from array import array
from itertools import islice, repeat
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from . import _formats as _F
from . import _shards
from ._writer import write_index

__all__ = [
    "VantrelError",
    "InvalidArgumentError",
    "UnknownTagError",
    "IndexUnavailableError",
    "SidecarWarning",
    "Index",
    "Match",
    "warm",
    "top_tags",
    "clear_cache",
    "cache_hits",
    "cache_misses",
    "records_scanned",
    "write_index",
]

# Status codes of the C interface.
_OK = 0
_INVALID_ARGUMENT = 1
_INDEX_UNAVAILABLE = 5

_U32_MAX = 0xFFFFFFFF
_U64_MAX = 0xFFFFFFFFFFFFFFFF
# The library takes paths shorter than this many UTF-16 units.
_MAX_PATH_UNITS = 260

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Key = Union[str, int, bytes, uuid.UUID]
Tags = Union[int, str, Iterable[Union[int, str]]]


class VantrelError(Exception):
    """A call into the library failed; status is the library's status code."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


class InvalidArgumentError(VantrelError, ValueError):
    """An argument was rejected: the message names it, its value and the range it must be in
    (an empty or too long path, no tags, a tag outside 0-63, a k of 0)."""


class UnknownTagError(InvalidArgumentError):
    """A tag name that the index file does not have; closest holds the nearest names it
    has (up to three, nearest first), as the tool suggests them."""

    def __init__(self, message: str, name: str, closest: List[str]) -> None:
        super().__init__(message, _INVALID_ARGUMENT)
        self.name = name
        self.closest = closest


class IndexUnavailableError(VantrelError, OSError):
    """The index file cannot be loaded; the message says why, and reason says it in one
    word: "missing", "folder", "not_a_file", "unreadable", the first format rule the file
    breaks ("too_short", "magic", "version", "record_size", "record_count", "size"), or
    "cannot_load" (a sound file that cannot be opened or mapped, or that changed during
    the call: calling again may succeed). filename is the path; errno is set where the
    system has a code for the reason."""

    def __init__(self, message: str, reason: str, path: Any, code: Optional[int] = None) -> None:
        VantrelError.__init__(self, message, _INDEX_UNAVAILABLE)
        self.reason = reason
        self.filename = path
        self.errno = code  # type: ignore[assignment]  # None where the system has no code

    def __str__(self) -> str:
        return self.args[0]


class Match(NamedTuple):
    """One result of Index.query: the record's ordinal (its position in the file, from 0),
    its score (how many of the asked-for tags it carries) and its key (None when the file
    has no keys)."""

    ordinal: int
    score: int
    key: Optional[Key] = None


if sys.platform == "win32":
    _NAMES_BESIDE = ("Vantrel.dll",)
    _SYSTEM_NAMES = ("Vantrel.dll",)
    _INSTALLED_LIBRARY_DIR = ("..", "..", "..", "bin")
else:
    _NAMES_BESIDE = ("libvantrel.so.1", "libvantrel.so")
    _SYSTEM_NAMES = ("libvantrel.so.1",)
    _INSTALLED_LIBRARY_DIR = ("..", "..", "..", "..", "..", "lib")

_lock = threading.Lock()
_library = None
library_path = None  # what was loaded, once it has been
_native: Any = None
native_path = None  # the compiled half loaded with the library, or None
_top_tags_address = 0  # Vantrel_TopTags, for the compiled half


def _renew_lock_in_child():
    # A thread that held the lock at the fork does not exist in the child.
    global _lock
    _lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_lock_in_child)

# Capacities up to this are reserved as asked; above it, no more than the file can return.
_RESERVED_AS_ASKED = 1 << 16


def _declare(lib):
    # Untyped pointers: Index.query hands over addresses as ints, which convert fastest.
    vp = ctypes.c_void_p
    lib.Vantrel_Warm.argtypes = (vp, vp)
    lib.Vantrel_Warm.restype = ctypes.c_int32
    lib.Vantrel_TopTags.argtypes = (vp, ctypes.c_uint64, ctypes.c_uint32, vp, vp, vp)
    lib.Vantrel_TopTags.restype = ctypes.c_int32
    lib.Vantrel_ClearCache.argtypes = ()
    lib.Vantrel_ClearCache.restype = None
    for name in ("Vantrel_CacheHits", "Vantrel_CacheMisses", "Vantrel_RecordsScanned"):
        function = getattr(lib, name)
        function.argtypes = ()
        function.restype = ctypes.c_uint64
    return lib


def _load():
    global _library, library_path
    if _library is not None:  # no lock once loaded
        return _library
    with _lock:
        if _library is not None:
            return _library
        explicit = os.environ.get("VANTREL_LIBRARY")
        if explicit:
            candidates = [explicit]
        else:
            here = os.path.dirname(os.path.abspath(__file__))
            beside = [os.path.join(here, name) for name in _NAMES_BESIDE]
            # Where `cmake --install` puts this package and the library: the prefix's
            # share/vantrel/bindings/python and lib/, or the Windows SDK's bindings/python
            # and bin/.
            installed = os.path.normpath(os.path.join(here, *_INSTALLED_LIBRARY_DIR))
            beside += [os.path.join(installed, name) for name in _NAMES_BESIDE]
            candidates = [path for path in beside if os.path.exists(path)]
            candidates += list(_SYSTEM_NAMES)
        errors = []
        for candidate in candidates:
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as error:
                errors.append(f"{candidate}: {error}")
                continue
            _load_native(lib)
            _library = _declare(lib)
            library_path = candidate
            return _library
        raise OSError(
            "cannot load the Vantrel library (set VANTREL_LIBRARY to its path): "
            + "; ".join(errors)
        )


def _load_native(lib) -> None:
    """The compiled half, where there is one for this interpreter: a file that
    VANTREL_NATIVE names must load; one beside the package is used if it loads."""
    global _native, native_path, _top_tags_address
    given = os.environ.get("VANTREL_NATIVE")
    if given == "off":
        return
    path = given or os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native.abi3.so")
    if not given and not os.path.isfile(path):
        return
    import importlib.machinery
    import importlib.util

    try:
        loader = importlib.machinery.ExtensionFileLoader("vantrel._native", path)
        found = importlib.util.spec_from_file_location("vantrel._native", path, loader=loader)
        module = importlib.util.module_from_spec(found)  # type: ignore[arg-type]
        loader.exec_module(module)
    except (ImportError, OSError) as error:
        if given:
            raise OSError(f"cannot load VANTREL_NATIVE={given}: {error}") from None
        return  # built for another interpreter: ctypes alone
    _top_tags_address = ctypes.cast(lib.Vantrel_TopTags, ctypes.c_void_p).value
    _native, native_path = module, path


def _searcher(index: "Index", keys: Tuple[Optional[int], Any, Any]) -> Any:
    """The compiled half's query of one file, reading keys as `keys` says, or None."""
    mode, records, table = keys
    if _native is None or mode is None:
        return None
    return _native.Searcher(
        _top_tags_address, index._units_address, index._units, Match, mode, records, table
    )


# How the compiled half reads keys: none, text in the record, text in the key table, u64,
# 16 bytes; UUID keys stay with the Python reader.
_NATIVE_KEY_MODES = {None: 0, "text": 1, "table": 2, "u64": 3, "hex": 4, "uuid": None}
_NO_NATIVE_KEYS: Tuple[Optional[int], Any, Any] = (0, None, None)


def _path_units(path: PathLike) -> "ctypes.Array[ctypes.c_uint16]":
    """A path as a NUL-terminated array of UTF-16 units (not c_wchar_p: wchar_t is
    32 bits on Linux), checked as the library checks it, with the reason."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        if b"\0" in path:
            raise InvalidArgumentError(f"path {path!r} holds a NUL byte", _INVALID_ARGUMENT)
        # The library hands the file system UTF-8 on Linux, so a name must be UTF-8 to reach
        # it: an undecodable byte would arrive as a lone surrogate, which names no file.
        # (Windows names are UTF-16, where such surrogates are names too.)
        try:
            path = path.decode("utf-8", "surrogatepass" if sys.platform == "win32" else "strict")
        except UnicodeDecodeError as error:
            raise InvalidArgumentError(
                f"path {path!r} is not valid in the file system's encoding (UTF-8): "
                f"byte {error.start} cannot be passed to the library",
                _INVALID_ARGUMENT,
            ) from None
    elif "\0" in path:
        raise InvalidArgumentError(f"path {path!r} holds a NUL character", _INVALID_ARGUMENT)
    # surrogatepass lets an unpaired surrogate through to the library, which finds no
    # file for it, rather than failing here with an error of another kind.
    encoded = path.encode("utf-16-le", "surrogatepass")
    if not encoded:
        raise InvalidArgumentError("path is empty", _INVALID_ARGUMENT)
    if len(encoded) // 2 >= _MAX_PATH_UNITS:
        raise InvalidArgumentError(
            f"path has {len(encoded) // 2} UTF-16 units; the library takes at most "
            f"{_MAX_PATH_UNITS - 1} (a shorter path, or a folder link): {path!r}",
            _INVALID_ARGUMENT,
        )
    units = (ctypes.c_uint16 * (len(encoded) // 2 + 1))()
    ctypes.memmove(units, encoded, len(encoded))
    return units


def _is_integer(value: Any) -> bool:
    # A NumPy array has __index__ too, but only its 0-d kind stands for one integer.
    return (
        hasattr(type(value), "__index__")
        and not isinstance(value, bool)
        and getattr(value, "ndim", 0) == 0
    )


def _unknown_name(name: str, names: Optional[List[str]]) -> UnknownTagError:
    if not names:
        return UnknownTagError(
            f"tag {name!r} is no tag number (0 to 63), and the file has no tag names "
            "(no sidecar that belongs to it)",
            name,
            [],
        )
    closest = _F.closest_names(name, names)
    return UnknownTagError(
        f"{name!r} is no tag name of this file and no tag number; the closest names: "
        + ", ".join(closest),
        name,
        closest,
    )


def _query_mask(tags: Any, bits: Optional[dict] = None, names: Optional[List[str]] = None) -> int:
    """A tag mask from an int (the mask itself), a name, or an iterable of names and tag
    numbers 0-63; a name wins over the number it spells, as in the tool."""
    if isinstance(tags, bool):
        raise TypeError("tags must be an int mask, a name or an iterable of tags, not bool")
    if _is_integer(tags):  # int, or an integer type such as NumPy's
        tags = operator.index(tags)
        if not 0 <= tags <= _U64_MAX:
            raise InvalidArgumentError(
                f"tag mask {tags} does not fit 64 bits (0 to 2**64 - 1)", _INVALID_ARGUMENT
            )
        if tags == 0:
            raise InvalidArgumentError(
                "tag mask 0 asks for no tag: ask for at least one", _INVALID_ARGUMENT
            )
        return tags
    if isinstance(tags, str):
        tags = (tags,)
    elif isinstance(tags, (bytes, bytearray)) or not hasattr(type(tags), "__iter__"):
        raise TypeError(
            "tags must be an int mask, a name or an iterable of names and tag numbers, "
            f"not {type(tags).__name__}"
        )
    mask = 0
    for tag in tags:
        if isinstance(tag, str):
            bit = bits.get(tag) if bits else None
            if bit is None:
                number = tag.strip(" ")
                if not (number.isascii() and number.isdigit() and int(number) <= 63):
                    raise _unknown_name(tag, names)
                bit = 1 << int(number)
            mask |= bit
            continue
        if not _is_integer(tag):
            raise TypeError(
                f"a tag must be a name (str) or a number (int), not {type(tag).__name__}"
            )
        tag = operator.index(tag)
        if not 0 <= tag <= 63:
            raise InvalidArgumentError(f"tag {tag} is not in 0-63", _INVALID_ARGUMENT)
        mask |= 1 << tag
    if mask == 0:
        raise InvalidArgumentError("no tags: ask for at least one", _INVALID_ARGUMENT)
    return mask


def _check_k(k: Any) -> int:
    if not _is_integer(k):
        raise TypeError(f"k must be an int, not {type(k).__name__}")
    k = operator.index(k)
    if not 1 <= k <= _U32_MAX:
        raise InvalidArgumentError(
            f"k = {k} is not in 1 to {_U32_MAX} (the most results to return)",
            _INVALID_ARGUMENT,
        )
    return k


def _unavailable(path: Any, what: str) -> IndexUnavailableError:
    reason, why, code = _F.diagnose(os.fspath(path))
    return IndexUnavailableError(f"{what}: {os.fspath(path)!r}: {why}", reason, path, code)


def _check(status: int, what: str, path: Any) -> None:
    if status == _OK:
        return
    if status == _INVALID_ARGUMENT:
        raise InvalidArgumentError(f"{what}: invalid argument", status)
    if status == _INDEX_UNAVAILABLE:
        raise _unavailable(path, what)
    raise VantrelError(f"{what}: unexpected status {status}", status)


def warm(path: PathLike) -> int:
    """Loads the index file at path ahead of use (or finds it cached) and returns its
    record count. IndexUnavailableError says what is wrong with a file it cannot load."""
    units = _path_units(path)
    lib = _load()
    count = ctypes.c_uint32(0)
    _check(lib.Vantrel_Warm(units, ctypes.byref(count)), "warm", path)
    return count.value


def top_tags(path: PathLike, tags: Tags, k: int) -> List[Tuple[int, int]]:
    """The records of the index file at path that carry the most of the asked-for tags:
    up to k pairs (ordinal, score), highest score first, then lowest ordinal. A record's
    score is how many of the tags it carries; records carrying none are left out.

    tags is a 64-bit mask (bit n asks for tag n), a tag name, or an iterable of tag names
    and numbers 0-63; names are read from the file's sidecar each call (Index reads it
    once). k is the capacity the results are cut to (1 to 2**32 - 1). Room for k results
    is reserved up to a k of 65536; above that, for no more than the file's record count
    and one more (no answer is longer than the file; the one more tells a file replaced
    meanwhile by a longer one). The call asks the library for that count first: that
    costs one more cache hit (or load) in the counters, and nothing else differs.
    """
    units = _path_units(path)
    if isinstance(tags, str) or (
        not _is_integer(tags)
        and not isinstance(tags, (bool, bytes, bytearray))
        and hasattr(type(tags), "__iter__")
    ):
        tags = [tags] if isinstance(tags, str) else list(tags)  # type: ignore[arg-type]
        if any(isinstance(tag, str) for tag in tags):
            company = _Company(path, keys=False)
            mask = _query_mask(tags, company.bits, company.tags)
        else:
            mask = _query_mask(tags)
    else:
        mask = _query_mask(tags)
    k = _check_k(k)
    lib = _load()
    if k <= _RESERVED_AS_ASKED:
        return _top_tags(lib, units, mask, k, k, path)[0]
    # A capacity above the record count never stops the scan early, so one of count + 1
    # answers as k would. A full answer at that capacity means the path now names a
    # longer file than the one counted (replaced, and its old mapping evicted meanwhile).
    for _ in range(3):
        capacity = min(k, _record_count(lib, units, path) + 1)
        results, full = _top_tags(lib, units, mask, capacity, capacity, path)
        if not full or capacity == k:
            return results
    raise IndexUnavailableError(
        f"top_tags: index file changed during the call, call again: {path!r}",
        "cannot_load",
        path,
    )


def _record_count(lib, units, path) -> int:
    count = ctypes.c_uint32(0)
    _check(lib.Vantrel_Warm(units, ctypes.byref(count)), "top_tags", path)
    return count.value


def _top_tags(lib, units, mask, capacity, room, path):
    """The results of one query, and whether they filled the capacity."""
    records = (ctypes.c_uint32 * room)()
    scores = (ctypes.c_uint32 * room)()
    count = ctypes.c_uint32(0)
    status = lib.Vantrel_TopTags(units, mask, capacity, records, scores, ctypes.byref(count))
    _check(status, "top_tags", path)
    n = count.value
    results = list(zip(records[:n], scores[:n]))
    return results, n == capacity


class SidecarWarning(UserWarning):
    """A sidecar or key table beside an index file that does not belong to it or cannot be
    read: the message says which and why, and the file is used with tag numbers and
    without keys (without keys only, for a key table)."""


_new_tuple = tuple.__new__
_RECORD_KEY = struct.Struct("<QQ").unpack_from
_U64_KEY = struct.Struct("<Q").unpack_from


def _read_header(path: Any, what: str) -> Tuple[int, int]:
    """(record count, file id) from the file's header as it is on disk now."""
    try:
        with open(path, "rb") as file:
            header = file.read(_F.HEADER_SIZE)
    except OSError:
        raise _unavailable(path, what) from None
    if len(header) < _F.HEADER_SIZE:
        raise _unavailable(path, what)
    file_id, count = struct.unpack_from("<QQ", header, 8)
    return count, file_id


def _caller_level() -> int:
    """The stacklevel of the first frame outside this package, for the caller of warn:
    a warning names the user's line that opened or queried the file."""
    here = os.path.dirname(os.path.abspath(__file__))
    frame: Any = sys._getframe(2)
    level = 2
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == here:
        frame = frame.f_back
        level += 1
    return level


class _Company:
    """An index file's sidecar and key table, each used only if it belongs to the file."""

    def __init__(
        self,
        path: Any,
        count: Optional[int] = None,
        file_id: Optional[int] = None,
        keys: bool = True,
    ) -> None:
        self.path = os.fsdecode(os.fspath(path))
        self.file_id = 0
        self.tags: Optional[List[str]] = None
        self.bits: Optional[dict] = None
        self.key_format: Optional[str] = None
        self.key_at = None
        self.native_keys = _NO_NATIVE_KEYS
        self._maps: List[mmap.mmap] = []
        if count is None:
            count, file_id = _read_header(self.path, "top_tags")
        self.count, self.file_id = count, file_id or 0
        sidecar = _F.sidecar_path(self.path)
        if not os.path.lexists(sidecar):
            return
        try:
            meta = _F.parse_sidecar(_F.read_small(sidecar), self.file_id, count)
        except (OSError, ValueError) as error:
            why = error.strerror if isinstance(error, OSError) and error.strerror else error
            warnings.warn(
                f"{sidecar} is not used ({why}): tags are numbers and results have no keys",
                SidecarWarning,
                stacklevel=_caller_level(),
            )
            return
        if meta.tags is not None:
            self.tags = meta.tags
            self.bits = {name: 1 << bit for bit, name in enumerate(meta.tags)}
        if keys and meta.key_format is not None:
            try:
                self.key_at = self._key_reader(meta)
                self.key_format = meta.key_format
            except (OSError, ValueError) as error:
                why = error.strerror if isinstance(error, OSError) and error.strerror else error
                warnings.warn(
                    f"{why}: results have no keys", SidecarWarning, stacklevel=_caller_level()
                )
                self.close()
        elif meta.key_format is not None:
            self.key_format = meta.key_format

    def _map(self, path: str) -> mmap.mmap:
        with open(path, "rb") as file:
            view = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        self._maps.append(view)
        return view

    def _key_reader(self, meta: "_F.Meta"):
        index = self._map(self.path)
        expected = _F.HEADER_SIZE + _F.RECORD_SIZE * self.count
        if len(index) != expected or _U64_KEY(index, 8)[0] != self.file_id:
            raise ValueError(f"{self.path} changed while it was opened")
        key_format = meta.key_format
        if meta.key_table is not None:
            table_path = os.path.join(os.path.dirname(self.path), meta.key_table)
            try:
                table = self._map(table_path)
            except (OSError, ValueError) as error:
                why = error.strerror if isinstance(error, OSError) and error.strerror else error
                raise ValueError(f"key table {table_path} cannot be read ({why})") from None
            try:
                _F.check_key_table(table[: _F.HEADER_SIZE], len(table), self.file_id, self.count)
            except ValueError as error:
                raise ValueError(f"key table {table_path} does not belong ({error})") from None
            size = len(table)
            self.native_keys = (_NATIVE_KEY_MODES["table"], index, table)

            def keys_of(ordinals: Iterable[int]) -> List[Any]:
                pairs = [_RECORD_KEY(index, 32 + 24 * o) for o in ordinals]
                # A pair that points outside the table (a damaged record) gives None.
                return [
                    table[a : a + b].decode("utf-8", "replace")
                    if a >= 32 and a + b <= size
                    else None
                    for a, b in pairs
                ]

        elif key_format == "text":

            def keys_of(ordinals: Iterable[int]) -> List[Any]:
                return [
                    index[32 + 24 * o : 48 + 24 * o].split(b"\0", 1)[0].decode("utf-8", "replace")
                    for o in ordinals
                ]

        elif key_format == "u64":

            def keys_of(ordinals: Iterable[int]) -> List[Any]:
                return [_U64_KEY(index, 32 + 24 * o)[0] for o in ordinals]

        elif key_format == "uuid":

            def keys_of(ordinals: Iterable[int]) -> List[Any]:
                UUID = uuid.UUID
                return [UUID(bytes=index[32 + 24 * o : 48 + 24 * o]) for o in ordinals]

        else:

            def keys_of(ordinals: Iterable[int]) -> List[Any]:
                return [index[32 + 24 * o : 48 + 24 * o] for o in ordinals]

        if meta.key_table is None:
            self.native_keys = (_NATIVE_KEY_MODES[key_format], index, None)
        # Whole answers at once: a comprehension, not a call a key.
        return keys_of

    def close(self) -> None:
        self.key_at = None
        self.native_keys = _NO_NATIVE_KEYS
        for view in self._maps:
            try:
                view.close()
            except BufferError:
                pass  # a query on another thread reads it still: left to the collector
        self._maps = []


class Index:
    """An index file, loaded, with the tag names and keys of its sidecar and key table.

        index = vantrel.Index("packages.vtrx")
        index.query(["role::program", "devel::lang:python"], 10)  # [Match(...), ...]

    Opening loads the file into the library's cache (as warm does) and reads its sidecar
    path + ".meta.json" and key table. Each is used only if it belongs to this file (its
    file id and record count are the file's); one that does not, or that cannot be read,
    gives a SidecarWarning with the reason, and the Index goes on with tag numbers and
    without keys. After write_index replaces the file (or clear_cache), the next query
    reads the new file and its sidecar again. A file that another program replaces is
    seen once the cache lets go of the old one: open a new Index then.

    An Index may be shared by threads. Keys are read from the files through mappings of
    their own: a file cut short in place (not replaced by a rename, as write_index and
    `vantrel create` do) can end the process with SIGBUS on Linux when a key is read.
    close() (or a with block) releases those mappings; the library's cache keeps the index
    itself until clear_cache().
    """

    def __new__(cls, path: PathLike, threads: Optional[int] = None) -> "Index":
        # A shard set's manifest opens as the set, queried one shard per thread.
        if cls is Index and _shards.is_manifest(path):
            return object.__new__(_SetIndex)
        return object.__new__(cls)

    def __init__(self, path: PathLike, threads: Optional[int] = None) -> None:
        self.path = path
        self._units = _path_units(path)
        self._units_address = ctypes.addressof(self._units)
        self._lib = _load()
        self._local = threading.local()
        self._open()

    def _open(self) -> None:
        for attempt in range(3):
            generation = _generation
            count = warm(self.path)
            try:
                on_disk, file_id = _read_header(self.path, "Index")
            except IndexUnavailableError:
                if attempt == 2:
                    raise
                continue  # replaced between the two: count again
            if on_disk == count:
                break
        else:
            raise IndexUnavailableError(
                f"Index: {self.path!r}: the library's cache holds an older file of this name "
                f"({count} records, and the file now holds {on_disk}): clear_cache() lets go "
                "of it",
                "cannot_load",
                self.path,
            )
        self._company = _Company(self.path, count, file_id)
        self._count = count
        self._bits = self._company.bits
        lookup: Dict[Any, int] = {tag: 1 << tag for tag in range(64)}
        lookup.update((str(tag), 1 << tag) for tag in range(64))
        lookup.update(self._bits or {})  # a name wins over the number it spells
        self._lookup = lookup
        self._key_at = self._company.key_at
        self._native = _searcher(self, self._company.native_keys)
        self._generation = generation

    def _current(self) -> None:
        if self._generation != _generation:
            old = self._company
            self._open()
            old._maps = []  # left to the collector: another thread may be reading them

    @property
    def record_count(self) -> int:
        """How many records the file holds."""
        self._current()
        return self._count

    @property
    def file_id(self) -> int:
        """The file's 64-bit identity (header bytes 8-15), 0 for a file written without one."""
        self._current()
        return self._company.file_id

    @property
    def tag_names(self) -> Optional[List[str]]:
        """The names of the tags, name n for bit n, or None when the file has none."""
        self._current()
        tags = self._company.tags
        return None if tags is None else list(tags)

    @property
    def key_format(self) -> Optional[str]:
        """How the records' keys read: "text" (str), "u64" (int), "uuid" (uuid.UUID), "hex"
        (16 bytes); None when the file has no keys that can be read."""
        self._current()
        return self._company.key_format if self._key_at is not None else None

    def key(self, ordinal: int) -> Optional[Key]:
        """The key of the record at ordinal (0 to record_count - 1), or None when the file
        has no keys. Reading one costs the same at any length and any ordinal."""
        self._current()
        if not _is_integer(ordinal):
            raise TypeError(f"ordinal must be an int, not {type(ordinal).__name__}")
        ordinal = operator.index(ordinal)
        if not 0 <= ordinal < self._count:
            raise IndexError(f"ordinal {ordinal} is not in 0 to {self._count - 1}")
        key_at = self._key_at
        return None if key_at is None else key_at((ordinal,))[0]

    def mask(self, tags: Tags) -> int:
        """The 64-bit mask that tags (as query takes them) ask for; an unknown name raises
        UnknownTagError with the closest names."""
        self._current()
        return _query_mask(tags, self._bits, self._company.tags)

    def _buffers(self, capacity: int):
        local = self._local
        held = getattr(local, "held", None)
        if held is not None and held[0] >= capacity:
            return held
        # Arrays rather than ctypes arrays: reading them back is three times as fast.
        records = array("I", bytes(4 * capacity))
        scores = array("I", bytes(4 * capacity))
        count = ctypes.c_uint32(0)
        held = (
            capacity,
            records,
            scores,
            count,
            records.buffer_info()[0],
            scores.buffer_info()[0],
            ctypes.addressof(count),
        )
        if capacity <= _RESERVED_AS_ASKED:
            local.held = held  # larger ones are not kept between calls
        return held

    def _mask_of(self, tags: Any) -> int:
        if tags.__class__ is int and 0 < tags <= _U64_MAX:
            return tags
        if type(tags) in (list, tuple):
            # Names and numbers through one table: a dict lookup a tag.
            lookup = self._lookup
            mask = 0
            try:
                for tag in tags:
                    if tag.__class__ is not str and tag.__class__ is not int:
                        break  # bool and float would find a number's entry: named below
                    mask |= lookup[tag]
                else:
                    if mask:
                        return mask
            except (KeyError, TypeError):
                pass  # named below
        return _query_mask(tags, self._bits, self._company.tags)

    def _run(self, tags: Any, k: Any) -> Tuple[int, array, array]:
        """(count, ordinals, scores) of one query, in the thread's buffers."""
        if self._generation != _generation:
            self._current()
        if type(k) is not int or not 0 < k <= _U32_MAX:
            k = _check_k(k)
        mask = self._mask_of(tags)
        function = self._lib.Vantrel_TopTags
        for _ in range(3):
            capacity = k if k <= _RESERVED_AS_ASKED else min(k, self._count + 1)
            _, records, scores, count, ra, sa, ca = self._buffers(capacity)
            status = function(self._units_address, mask, capacity, ra, sa, ca)
            if status != _OK:
                _check(status, "query", self.path)
            n = count.value
            if n < capacity or capacity == k:
                return n, records, scores
            # A full answer below k: the path names a longer file than the one counted.
            self._open()
        raise IndexUnavailableError(
            f"query: {self.path!r} changed during the call, call again", "cannot_load", self.path
        )

    def query(self, tags: Tags, k: int) -> List[Match]:
        """The k best records for tags, best first: Match(ordinal, score, key) tuples,
        highest score first, then lowest ordinal; records carrying none of the tags are
        left out, so there may be fewer than k.

        tags is a tag name, an iterable of names and tag numbers 0-63 (a name wins over
        the number it spells, as in the tool), or a 64-bit mask as an int. k is 1 to
        2**32 - 1. An unknown name raises UnknownTagError naming the closest names; a
        file that cannot be loaded, IndexUnavailableError saying why.
        """
        if self._generation != _generation:
            self._current()
        native = self._native
        if native is not None:
            if type(k) is not int or not 0 < k <= _U32_MAX:
                k = _check_k(k)
            capacity = k if k <= _RESERVED_AS_ASKED else min(k, self._count + 1)
            found = native.run(self._mask_of(tags), capacity)
            if found.__class__ is list and (len(found) < capacity or capacity == k):
                return found
            # A status, or a file longer than counted: the path below says which.
        n, records, scores = self._run(tags, k)
        key_at = self._key_at
        if key_at is None:
            results = zip(records, scores, repeat(None, n))  # the buffers may be longer
        else:
            results = zip(records, scores, key_at(islice(records, n)))
        return list(map(_new_tuple, repeat(Match, n), results))  # type: ignore[arg-type]

    def query_arrays(self, tags: Tags, k: int, *, numpy: bool = False) -> Tuple[Any, Any]:
        """As query, as two arrays (ordinals, scores) of unsigned 32-bit integers, with no
        Python object per result: array.array("I") pairs, or NumPy uint32 arrays with
        numpy=True. Index.key(ordinal) gives a result's key."""
        n, records, scores = self._run(tags, k)
        if numpy:
            import numpy as np

            return (
                np.frombuffer(records, dtype=np.uint32, count=n).copy(),
                np.frombuffer(scores, dtype=np.uint32, count=n).copy(),
            )
        # Copies of the thread's buffers: a slice of an array is one memcpy.
        return records[:n], scores[:n]

    def close(self) -> None:
        """Releases the mappings of the key table and of the file's keys; queries still
        answer (without keys until the file is written again or the cache cleared)."""
        self._key_at = None
        self._native = _searcher(self, _NO_NATIVE_KEYS)  # lets go of the mappings first
        self._company.close()

    def __enter__(self) -> "Index":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        names = "numbers" if self._company.tags is None else f"{len(self._company.tags)} names"
        keys = self._company.key_format if self._key_at is not None else "no keys"
        return f"<vantrel.Index {os.fspath(self.path)!r}: {self._count} records, {names}, {keys}>"


# Bumped whenever the cache is cleared, so that every Index reads its file again.
_generation = 0


def _replaced() -> None:
    """After write_index put a file in place: nothing is answered from an old one."""
    global _generation
    _generation += 1
    if _library is not None:
        _library.Vantrel_ClearCache()


def clear_cache() -> None:
    """Unloads every cached index file and resets the three counters to 0; every Index
    reads its file and sidecar again on its next use."""
    global _generation
    _generation += 1
    _load().Vantrel_ClearCache()


def cache_hits() -> int:
    """Calls that found their index file already cached."""
    return _load().Vantrel_CacheHits()


def cache_misses() -> int:
    """Successful loads of an index file."""
    return _load().Vantrel_CacheMisses()


def records_scanned() -> int:
    """Records examined by successful queries."""
    return _load().Vantrel_RecordsScanned()


class _SetIndex(_shards.SetIndex, Index):
    """What Index(path) is for a shard set's manifest (see _shards.SetIndex)."""

    def _native_set(self) -> Any:
        """The compiled half's query of the set, made again after the cache was cleared
        (each shard's Index reads its file again then), or None."""
        held = getattr(self, "_held_native", None)
        if held is not None and held[0] == _generation:
            return held[1]
        native = None
        if _native is not None:
            for index in self._indexes:
                index._current()
            searchers = [index._native for index in self._indexes]
            if None not in searchers:
                native = _native.SetSearcher(
                    searchers,
                    [shard.first for shard in self._set.shards],
                    [shard.records for shard in self._set.shards],
                    self._set.threads,
                    self._set.tag_records,
                )
        self._held_native = (_generation, native)
        return native

    def query(self, tags: Tags, k: int) -> List[Match]:
        """As Index.query: Match(ordinal, score, key) tuples, best first, with the set's
        ordinals."""
        native = self._native_set()
        if native is not None:
            mask = self._indexes[0]._mask_of(tags)
            if type(k) is not int or not 0 < k <= _U32_MAX:
                k = _check_k(k)
            found = native.run(mask, k)
            if found.__class__ is list:
                return found
            # A shard's status: the path below names the shard and what is wrong.
        return _shards.SetIndex.query(self, tags, k)

    def close(self) -> None:
        self._held_native = None  # its threads end here
        _shards.SetIndex.close(self)
