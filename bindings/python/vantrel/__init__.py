"""Ranking queries over tag index files, through the Vantrel library (ctypes, no build step).

    import vantrel
    vantrel.write_index("tags.vtrx", [[0, 2], [63]])  # two records: tags 0 and 2; tag 63
    count = vantrel.warm("tags.vtrx")                 # load ahead of use; record count
    for ordinal, score in vantrel.top_tags("tags.vtrx", [0, 2], 10):
        ...

The library is the one named by the environment variable VANTREL_LIBRARY (a file path),
else one placed beside this package's __init__.py, else the one installed with this package
(`cmake --install`: the prefix's lib/, the Windows SDK's bin/), else whatever the system's
loader finds (libvantrel.so.1 on Linux, Vantrel.dll on Windows). It is loaded on first use.

Every function may be called from any thread; ctypes releases the interpreter lock during
the call, so queries from several threads run in parallel.
"""

import ctypes
import operator
import os
import sys
import threading

from ._writer import write_index

__all__ = [
    "VantrelError",
    "InvalidArgumentError",
    "IndexUnavailableError",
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


class VantrelError(Exception):
    """A call into the library failed."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class InvalidArgumentError(VantrelError, ValueError):
    """An argument was rejected: an empty or too long path, no tags, a capacity of 0."""


class IndexUnavailableError(VantrelError, OSError):
    """The index file cannot be opened, mapped or validated, or was evicted meanwhile
    (calling again may succeed)."""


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


def _renew_lock_in_child():
    # A thread that held the lock at the fork does not exist in the child.
    global _lock
    _lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_lock_in_child)

# Capacities up to this are reserved as asked; above it, no more than the file can return.
_RESERVED_AS_ASKED = 1 << 16


def _declare(lib):
    u16p = ctypes.POINTER(ctypes.c_uint16)
    u32p = ctypes.POINTER(ctypes.c_uint32)
    lib.Vantrel_Warm.argtypes = (u16p, u32p)
    lib.Vantrel_Warm.restype = ctypes.c_int32
    lib.Vantrel_TopTags.argtypes = (u16p, ctypes.c_uint64, ctypes.c_uint32, u32p, u32p, u32p)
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
            _library = _declare(lib)
            library_path = candidate
            return _library
        raise OSError(
            "cannot load the Vantrel library (set VANTREL_LIBRARY to its path): "
            + "; ".join(errors)
        )


def _path_units(path):
    """A path as a NUL-terminated array of UTF-16 units (not c_wchar_p: wchar_t is
    32 bits on Linux)."""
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
    units = (ctypes.c_uint16 * (len(encoded) // 2 + 1))()
    ctypes.memmove(units, encoded, len(encoded))
    return units


def _query_mask(tags):
    """A tag mask from an int (the mask itself) or an iterable of tag numbers 0-63."""
    if isinstance(tags, bool):
        raise TypeError("tags must be an int mask or an iterable of tag numbers, not bool")
    if hasattr(type(tags), "__index__"):  # int, or an integer type such as numpy's
        tags = operator.index(tags)
        if not 0 <= tags <= _U64_MAX:
            raise InvalidArgumentError(
                f"tag mask {tags} does not fit 64 bits", _INVALID_ARGUMENT
            )
        return tags
    if isinstance(tags, (str, bytes)):
        raise TypeError("tags must be an int mask or an iterable of tag numbers")
    mask = 0
    for tag in tags:
        if isinstance(tag, bool):
            raise TypeError("a tag number must be an int, not bool")
        tag = operator.index(tag)
        if not 0 <= tag <= 63:
            raise InvalidArgumentError(f"tag {tag} is not in 0-63", _INVALID_ARGUMENT)
        mask |= 1 << tag
    return mask


def _check(status, what, path):
    if status == _OK:
        return
    if status == _INVALID_ARGUMENT:
        raise InvalidArgumentError(f"{what}: invalid argument", status)
    if status == _INDEX_UNAVAILABLE:
        raise IndexUnavailableError(f"{what}: index file unavailable: {path!r}", status)
    raise VantrelError(f"{what}: unexpected status {status}", status)


def warm(path):
    """Loads the index file at path ahead of use (or finds it cached) and returns its
    record count."""
    units = _path_units(path)
    lib = _load()
    count = ctypes.c_uint32(0)
    _check(lib.Vantrel_Warm(units, ctypes.byref(count)), "warm", path)
    return count.value


def top_tags(path, tags, k):
    """The records of the index file at path that carry the most of the asked-for tags:
    up to k pairs (ordinal, score), highest score first, then lowest ordinal. A record's
    score is how many of the tags it carries; records carrying none are left out.

    tags is a 64-bit mask (bit n asks for tag n) or an iterable of tag numbers 0-63. k is
    the capacity the results are cut to (1 to 2**32 - 1). Room for k results is reserved
    up to a k of 65536; above that, for no more than the file's record count and one more
    (no answer is longer than the file; the one more tells a file replaced meanwhile by a
    longer one). The call asks the library for that count first: that costs one more
    cache hit (or load) in the counters, and nothing else differs.
    """
    mask = _query_mask(tags)
    k = operator.index(k)
    if not 0 <= k <= _U32_MAX:
        raise InvalidArgumentError(f"k = {k} is not in 1 to 2**32 - 1", _INVALID_ARGUMENT)
    units = _path_units(path)
    lib = _load()
    if k <= _RESERVED_AS_ASKED:
        # The library rejects a capacity of 0 itself; give it an array of one so that the
        # pointer it is handed is a real one.
        return _top_tags(lib, units, mask, k, max(k, 1), path)[0]
    # A capacity above the record count never stops the scan early, so one of count + 1
    # answers as k would. A full answer at that capacity means the path now names a
    # longer file than the one counted (replaced, and its old mapping evicted meanwhile).
    for _ in range(3):
        capacity = min(k, _record_count(lib, units, path) + 1)
        results, full = _top_tags(lib, units, mask, capacity, capacity, path)
        if not full or capacity == k:
            return results
    raise IndexUnavailableError(
        f"top_tags: index file changed during the call, call again: {path!r}", _INDEX_UNAVAILABLE
    )


def _record_count(lib, units, path):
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
    results = [(records[i], scores[i]) for i in range(count.value)]
    return results, count.value == capacity


def clear_cache():
    """Unloads every cached index file and resets the three counters to 0."""
    _load().Vantrel_ClearCache()


def cache_hits():
    """Calls that found their index file already cached."""
    return _load().Vantrel_CacheHits()


def cache_misses():
    """Successful loads of an index file."""
    return _load().Vantrel_CacheMisses()


def records_scanned():
    """Records examined by successful top_tags calls."""
    return _load().Vantrel_RecordsScanned()
