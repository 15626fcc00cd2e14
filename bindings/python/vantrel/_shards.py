"""Shard sets: several index files of contiguous record ranges, named in order by a JSON
manifest (`vantrel create OUT --shards N`), queried one shard per thread and merged into the
answer one file of all the records would give.

Each query calls the library once per shard; ctypes releases the interpreter lock during
each call, so the shards' scans run on several cores at once. (Where the package has its
compiled half, vantrel._native runs the calls and the merge instead; this module is the
path without it, and opens and checks the set in either case.)
"""

import bisect
import json
import math
import operator
import os
import struct
from array import array
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

MANIFEST_FORMAT = "vantrel-shards"
MANIFEST_VERSION = 1
MAX_SHARDS = 8  # the library's cache keeps 8 files mapped
MAX_MANIFEST_BYTES = 1 << 20
_U32_MAX = 0xFFFFFFFF
_HEADER = struct.Struct("<4sIQQI4x")  # magic, version, file id, record count, record size


class ShardSetError(ValueError):
    """A shard set that does not fit together: the message names the manifest or shard."""


def is_manifest(path):
    """Whether path is a regular file that starts as a manifest does ('{' where an index
    file has its magic)."""
    try:
        if not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            return f.read(1) == b"{"
    except (OSError, TypeError, ValueError):
        return False


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Shard:
    __slots__ = ("file", "path", "file_id", "first", "records")

    def __init__(self, file, path, file_id, first, records):
        self.file, self.path, self.file_id = file, path, file_id
        self.first, self.records = first, records


Manifest = namedtuple("Manifest", "record_count tags key_format tag_records shards")


def read_manifest(path):
    """The Manifest (record_count, tags or None, key_format or None, tag_records or None,
    [Shard, ...]) after checking the manifest's own rules and every shard against it."""
    where = os.fspath(path)
    try:
        if os.path.getsize(where) > MAX_MANIFEST_BYTES:
            raise ShardSetError(f"{where}: larger than {MAX_MANIFEST_BYTES} bytes")
        with open(where, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as error:
        if isinstance(error, ShardSetError):
            raise
        raise ShardSetError(f"{where} is not a usable shard set manifest: {error}") from None

    def bad(why):
        return ShardSetError(f"{where} is not a usable shard set manifest: {why}")

    def whole(value):
        return type(value) is int and value >= 0

    if not isinstance(doc, dict) or doc.get("format") != MANIFEST_FORMAT:
        raise bad(f'"format" is not "{MANIFEST_FORMAT}"')
    if doc.get("version") != MANIFEST_VERSION:
        raise bad(f'"version" is not {MANIFEST_VERSION}')
    count = doc.get("record_count")
    if not whole(count):
        raise bad('"record_count" is not a whole number')
    tags = doc.get("tags")
    if tags is not None and (
        not isinstance(tags, list)
        or not all(isinstance(t, str) and t for t in tags)
        or len(set(tags)) != len(tags)
    ):
        raise bad('"tags" is not a list of distinct names')
    key_format = doc.get("key_format")
    if key_format not in (None, "text", "u64", "uuid", "hex"):
        raise bad('"key_format" is none of text, u64, uuid, hex')
    tag_records = doc.get("tag_records")
    if tag_records is not None and (
        not isinstance(tag_records, list)
        or len(tag_records) != 64
        or not all(whole(n) and n <= count for n in tag_records)
    ):
        raise bad('"tag_records" is not 64 counts of records')
    entries = doc.get("shards")
    if not isinstance(entries, list) or not entries:
        raise bad('"shards" is not a list of shards')
    if len(entries) > MAX_SHARDS:
        raise bad(f"it lists {len(entries)} shards; a set has at most {MAX_SHARDS}")
    folder = os.path.dirname(where)
    shards, names, ids, first = [], set(), set(), 0
    for i, entry in enumerate(entries):
        entry = entry if isinstance(entry, dict) else {}
        name = entry.get("file")
        if not isinstance(name, str) or not name or name in (".", "..") or any(
            c in name for c in "/\\:\0"
        ):
            raise bad(f'shard {i}: "file" is not a file name in the manifest\'s folder')
        file_id = entry.get("file_id")
        try:
            valid_id = (
                isinstance(file_id, str)
                and len(file_id) == 16
                and file_id == file_id.lower()
                and int(file_id, 16) != 0
            )
        except ValueError:
            valid_id = False
        if not valid_id:
            raise bad(f'shard {i} ({name}): "file_id" is not 16 lowercase hex digits')
        start, records = entry.get("first"), entry.get("records")
        if not whole(start) or not whole(records) or not 0 < records <= _U32_MAX:
            raise bad(f'shard {i} ({name}): "first" and "records" are not a range of records')
        if start != first:
            raise bad(f"shard {i} ({name}) starts at record {start}, but the shards before it end at {first}")
        if name in names:
            raise bad(f"shard {i} ({name}) is listed twice")
        if file_id in ids:
            raise bad(f"shard {i} ({name}) has the file id of an earlier shard")
        names.add(name)
        ids.add(file_id)
        shards.append(Shard(name, os.path.join(folder, name), int(file_id, 16), start, records))
        first += records
    if first != count:
        raise bad(f'"record_count" is {count}, but the shards hold {first} records')
    for i, shard in enumerate(shards):
        _check_shard(where, i, shard, tags, key_format)
    return Manifest(count, tags, key_format, tag_records, shards)


def _check_shard(manifest, i, shard, tags, key_format):
    label = f"shard {i} ({shard.path}) of {manifest}"
    try:
        size = os.path.getsize(shard.path)
        with open(shard.path, "rb") as f:
            head = f.read(_HEADER.size)
    except FileNotFoundError:
        raise ShardSetError(f"{label}: missing") from None
    except OSError as error:
        raise ShardSetError(f"{label}: {error}") from None
    if len(head) < _HEADER.size:
        raise ShardSetError(f"{label}: too short to hold a header")
    magic, version, file_id, records, record_size = _HEADER.unpack(head)
    if magic != b"VTRX" or version != 1 or record_size != 24:
        raise ShardSetError(f"{label}: not a valid index file")
    if size != 32 + 24 * records:
        truncated = "truncated: " if size < 32 + 24 * records else ""
        raise ShardSetError(f"{label}: {truncated}{size} bytes, not the {32 + 24 * records} its header says")
    if file_id != shard.file_id or records != shard.records:
        raise ShardSetError(
            f"shard {i} ({shard.path}) does not belong to {manifest}: the manifest lists file id "
            f"{shard.file_id:016x} with {shard.records} records, the file has id {file_id:016x} "
            f"with {records}"
        )
    meta_path = shard.path + ".meta.json"
    meta = None
    if os.path.exists(meta_path):
        try:
            with open(meta_path, "rb") as f:
                meta = json.loads(f.read().decode("utf-8"))
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise ShardSetError(f"shard {i} ({shard.path}) disagrees with the set {manifest}: {meta_path}: {error}") from None
    if meta is None:
        agrees = tags is None and key_format is None
    else:
        agrees = (
            isinstance(meta, dict)
            and meta.get("tags") == tags
            and meta.get("key_format") == key_format
        )
    if not agrees:
        raise ShardSetError(
            f"shard {i} ({shard.path}) disagrees with the set {manifest}: its names or key "
            f"format ({meta_path}) are not the set's"
        )


class ShardSet:
    """A shard set, opened: its shards checked against the manifest.

    query_shard(shard_index, mask, k) -> (ordinals, scores) is one shard's own answer (its
    own ordinals); this class adds the threads, the waves and the merge.
    """

    def __init__(self, path, query_shard, threads=None):
        self.path = path
        manifest = read_manifest(path)
        self.record_count = manifest.record_count
        self.tags, self.key_format = manifest.tags, manifest.key_format
        self.shards = manifest.shards
        total = manifest.record_count
        self.tag_records = manifest.tag_records
        self._shares = None if manifest.tag_records is None else [n / total for n in manifest.tag_records]
        self._query_shard = query_shard
        self._per_shard = {}  # mask: records with every tag expected per shard
        self.threads = max(1, min(len(self.shards), threads or _cores()))
        self._pool = ThreadPoolExecutor(self.threads - 1) if self.threads > 1 else None

    def first_wave(self, mask, k):
        """How many shards, from the first, a query scans at once before it looks whether
        their answers already hold k records with every tag: as many as the tags' counts
        (taken as independent) say k such records need, with a margin."""
        if self._shares is None:
            return len(self.shards)
        per_shard = self._per_shard.get(mask)
        if per_shard is None:
            share, rest = 1.0, mask
            while rest:
                low = rest & -rest
                share *= self._shares[low.bit_length() - 1]
                rest ^= low
            per_shard = share * self.shards[0].records
            if len(self._per_shard) < 4096:  # a host's usual queries, not every mask
                self._per_shard[mask] = per_shard
        needed = 1.5 * k / per_shard if per_shard > 0 else len(self.shards)
        return max(1, min(len(self.shards), math.ceil(needed)))

    def top(self, mask, k, head=None):
        """[(set ordinal, score, shard index, shard ordinal), ...]: the set's top k by
        (score desc, set ordinal asc), exactly as one file of all the records answers.
        head is shard 0's answer when the caller has it already.

        The shards run in waves from the first: once the shards scanned hold k records with
        every tag, no record of a later shard can rank among them."""
        full = bin(mask).count("1")
        answers, found, wave = [], 0, self.first_wave(mask, k)
        if head is not None:
            answers, found, wave = [head], head[1].count(full), len(self.shards)
        while len(answers) < len(self.shards) and found < k:
            begin = len(answers)
            end = min(len(self.shards), begin + wave)
            wave = len(self.shards)
            if end - begin == 1 or self._pool is None:
                part = [self._query_shard(s, mask, k) for s in range(begin, end)]
            else:
                futures = [self._pool.submit(self._query_shard, s, mask, k) for s in range(begin + 1, end)]
                part = [self._query_shard(begin, mask, k)] + [f.result() for f in futures]
            for _, scores in part:
                found += scores.count(full)
            answers += part
        return merge(answers, [s.first for s in self.shards], k)

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True)


def merge(answers, firsts, k):
    """The exact merge of the shards' answers, each [ordinals], [scores] in its own order.

    Exact: a record of the set's top k has fewer than k records of the set above it, so
    fewer than k of its own shard, whose top k therefore holds it; shards hold ascending
    ranges, so among equal scores the lower shard's records come first.
    """
    heads = [0] * len(answers)
    out = []
    while len(out) < k:
        best = max(
            (answers[s][1][heads[s]] for s in range(len(answers)) if heads[s] < len(answers[s][1])),
            default=None,
        )
        if best is None:
            break
        # Every shard's run of this score, in shard order: the runs are contiguous, since
        # each answer's scores do not increase.
        for s, (ordinals, scores) in enumerate(answers):
            start = heads[s]
            end = start + scores[start:].count(best) if start < len(scores) and scores[start] == best else start
            take = min(end - start, k - len(out))
            first = firsts[s]
            out.extend((first + o, best, s, o) for o in ordinals[start : start + take])
            heads[s] = start + take
            if len(out) == k:
                break
    return out


class SetIndex:
    """A shard set opened as vantrel.Index opens one file: the same queries, answered
    exactly as one file of all the records would answer them, with the set's ordinals.

    Each shard is an Index of its own (its names and keys paired with it as one file's are);
    a query asks the shards on up to `threads` threads (default: one per core this process
    may run on, at most one per shard).
    """

    def __init__(self, path, threads=None):
        from . import Index  # the package imports this module only once it is complete

        self.path = path
        self._set = ShardSet(path, self._query_shard, threads)
        self._indexes = []
        try:
            for i, shard in enumerate(self._set.shards):
                index = Index(shard.path)
                self._indexes.append(index)
                if index.record_count != shard.records or index.file_id != shard.file_id:
                    raise ShardSetError(f"shard {i} ({shard.path}) changed while the set {os.fspath(path)} was opened")
                if index.tag_names != self._set.tags or index.key_format != self._set.key_format:
                    raise ShardSetError(
                        f"shard {i} ({shard.path}) disagrees with the set {os.fspath(path)}: its "
                        f"names or keys cannot be used as the set's"
                    )
        except BaseException:
            self.close()
            raise
        self._firsts = [s.first for s in self._set.shards]

    @property
    def file_id(self):
        """None: a set has no one file id (each shard has its own, in the manifest)."""
        return None

    @property
    def record_count(self):
        """How many records the set holds (all shards together; may exceed 2**32 - 1)."""
        return self._set.record_count

    @property
    def tag_names(self):
        return None if self._set.tags is None else list(self._set.tags)

    @property
    def key_format(self):
        return self._set.key_format

    @property
    def shards(self):
        """The shards' paths, in record order."""
        return [s.path for s in self._set.shards]

    @property
    def threads(self):
        return self._set.threads

    def mask(self, tags):
        return self._indexes[0].mask(tags)

    def key(self, ordinal):
        """The key of the record at the set's ordinal, or None when the set has no keys."""
        if isinstance(ordinal, bool) or not hasattr(type(ordinal), "__index__"):
            raise TypeError(f"ordinal must be an int, not {type(ordinal).__name__}")
        ordinal = operator.index(ordinal)
        if not 0 <= ordinal < self.record_count:
            raise IndexError(f"ordinal {ordinal} is not in 0 to {self.record_count - 1}")
        s = bisect.bisect_right(self._firsts, ordinal) - 1
        return self._indexes[s].key(ordinal - self._firsts[s])

    def _query_shard(self, s, mask, k):
        n, records, scores = self._indexes[s]._run(mask, min(k, self._set.shards[s].records))
        return records[:n], scores[:n]

    def _top(self, tags, k):
        mask = self.mask(tags)
        if type(k) is not int or not 0 < k <= _U32_MAX:
            from . import _check_k

            k = _check_k(k)
        return self._set.top(mask, k)

    def query(self, tags, k):
        """As Index.query: Match(ordinal, score, key) tuples, best first, with the set's
        ordinals."""
        from . import Match

        mask = self.mask(tags)
        if type(k) is not int or not 0 < k <= _U32_MAX:
            from . import _check_k

            k = _check_k(k)
        head = None
        if self._set.first_wave(mask, k) == 1:
            # Shard 0's records are the set's first: when k of them carry every tag they
            # are the answer, as shard 0's own Index gives it.
            first = self._indexes[0].query(mask, k)
            full = bin(mask).count("1")
            if len(first) == k and first[-1].score == full:
                return first
            head = ([m.ordinal for m in first], [m.score for m in first])
        found = self._set.top(mask, k, head)
        indexes = self._indexes
        if self._set.key_format is None:
            return [Match(o, sc, None) for o, sc, _, _ in found]
        return [Match(o, sc, indexes[s].key(local)) for o, sc, s, local in found]

    def query_arrays(self, tags, k, *, numpy=False):
        """As Index.query_arrays, the ordinals as unsigned 64-bit integers (a set's ordinals
        may exceed 32 bits), the scores as unsigned 32-bit ones."""
        found = self._top(tags, k)
        ordinals = array("Q", (o for o, _, _, _ in found))
        scores = array("I", (sc for _, sc, _, _ in found))
        if numpy:
            import numpy as np

            return np.array(ordinals, dtype=np.uint64), np.array(scores, dtype=np.uint32)
        return ordinals, scores

    def close(self):
        for index in self._indexes:
            index.close()
        self._set.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        names = "numbers" if self._set.tags is None else f"{len(self._set.tags)} names"
        keys = self._set.key_format or "no keys"
        return (
            f"<vantrel.Index {os.fspath(self.path)!r}: a set of {self.record_count} records in "
            f"{len(self._set.shards)} shards, {names}, {keys}>"
        )
