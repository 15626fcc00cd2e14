"""The files beside an index: the sidecar OUT.meta.json, the key table OUT.keys, the keys'
formats, tag names, and what is wrong with a file the library refuses."""

from __future__ import annotations

import json
import os
import stat
import struct
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

# The format's constants, restated from vantrel.h (Bindings.PythonFormatConstants holds
# them to it).
INDEX_MAGIC = 0x58525456  # the bytes "VTRX"
INDEX_VERSION = 1
HEADER_SIZE = 32
RECORD_SIZE = 24
KEY_SIZE = 16
MAX_RECORDS = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF
MAX_TAG_NAMES = 64
# The same limit for writing and reading, so that every sidecar written can be read.
SIDECAR_LIMIT = 1 << 20
KEY_TABLE_MAGIC = b"VTRK"
KEY_TABLE_VERSION = 1
KEY_FORMATS = ("text", "u64", "uuid", "hex")

KeyValue = Union[str, int, bytes, uuid.UUID]


def sidecar_path(path: str) -> str:
    return path + ".meta.json"


def key_table_path(path: str) -> str:
    return path + ".keys"


def index_header(count: int, file_id: int) -> bytes:
    return struct.pack("<IIQQI4x", INDEX_MAGIC, INDEX_VERSION, file_id, count, RECORD_SIZE)


def key_table_header(count: int, file_id: int) -> bytes:
    return struct.pack("<4sIQQ8x", KEY_TABLE_MAGIC, KEY_TABLE_VERSION, file_id, count)


def encode_sidecar(
    file_id: int,
    count: int,
    tags: Optional[Sequence[str]],
    key_format: Optional[str],
    key_table: Optional[str],
) -> bytes:
    """One line of JSON, members in the order the tool writes them, non-ASCII as UTF-8."""
    members = [
        ("format", "vantrel-meta"),
        ("version", 2),
        ("file_id", f"{file_id:016x}"),
        ("record_count", count),
        ("tags", None if tags is None else list(tags)),
        ("key_format", key_format),
        ("key_table", key_table),
    ]
    text = "{" + ",".join(
        json.dumps(name) + ":" + json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        for name, value in members
    )
    return (text + "}\n").encode("utf-8")


def check_tag_name(name: Any, writing: bool = True) -> Optional[str]:
    """Why name cannot name a tag, or None when it can. A writer also refuses blanks at
    either end, which the tool trims from every name it reads."""
    if not isinstance(name, str):
        return f"a tag name must be a str, not {type(name).__name__}"
    if not name:
        return "a tag name is empty"
    if any(c in name for c in ",\t\n\r"):
        return f"the tag name {name!r} holds a comma, tab or line end"
    if writing and name != name.strip(" "):
        return f"the tag name {name!r} begins or ends with a space"
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return f"the tag name {name!r} is not valid UTF-8 (a lone surrogate)"
    return None


def _folded(text: str) -> str:
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def _distance(a: str, b: str) -> int:
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            above = row[j]
            row[j] = min(diagonal + (a[i - 1] != b[j - 1]), above + 1, row[j - 1] + 1)
            diagonal = above
    return row[-1]


def closest_names(name: str, names: Sequence[str], most: int = 3) -> List[str]:
    """The known names nearest to name (fewest character edits, capitals and small letters
    alike), nearest first, ties in bit order: as the tool suggests them."""
    wanted = _folded(name)
    ranked = sorted(range(len(names)), key=lambda i: (_distance(wanted, _folded(names[i])), i))
    return [names[i] for i in ranked[:most]]


# --- Keys ---------------------------------------------------------------------------------


def infer_key_format(key: Any) -> str:
    if isinstance(key, str):
        return "text"
    if isinstance(key, uuid.UUID):
        return "uuid"
    if isinstance(key, (bytes, bytearray, memoryview)):
        return "hex"
    if hasattr(type(key), "__index__") and not isinstance(key, bool):
        return "u64"
    raise TypeError(f"a key must be a str, bytes, an int or a uuid.UUID, not {type(key).__name__}")


def inline_key(key_format: str, key: Any) -> bytes:
    """The 16 bytes a u64, uuid or hex key takes in its record, as the tool stores them."""
    if key_format == "u64":
        if isinstance(key, str):
            if not (key.isascii() and key.isdigit()) or int(key) > U64_MAX:
                raise ValueError(f"the key {key!r} is not a whole number from 0 to {U64_MAX}")
            key = int(key)
        if isinstance(key, bool) or not hasattr(type(key), "__index__"):
            raise TypeError(f"a u64 key must be an int, not {type(key).__name__}")
        value = key.__index__()
        if not 0 <= value <= U64_MAX:
            raise ValueError(f"the key {value} is not a whole number from 0 to {U64_MAX}")
        return struct.pack("<Q8x", value)
    if key_format == "uuid":
        if isinstance(key, uuid.UUID):
            return key.bytes
        if isinstance(key, str):
            if len(key) != 36 or [i for i, c in enumerate(key) if c == "-"] != [8, 13, 18, 23]:
                raise ValueError(f"the key {key!r} is not a UUID (8-4-4-4-12 hex digits)")
            try:
                return bytes.fromhex(key.replace("-", ""))
            except ValueError:
                raise ValueError(f"the key {key!r} is not a UUID (8-4-4-4-12 hex digits)") from None
        given = _bytes_of(key, "uuid")
        if len(given) != KEY_SIZE:
            raise ValueError(f"a uuid key of {len(given)} bytes, not 16")
        return given
    # hex: 1 to 16 bytes from the record's first byte, the rest zero.
    raw: Optional[bytes]
    if isinstance(key, str):
        digits = key[2:] if key[:2] in ("0x", "0X") else key
        try:
            raw = bytes.fromhex(digits) if digits.isascii() and " " not in digits else None
        except ValueError:
            raw = None
        if raw is None or not 1 <= len(raw) <= KEY_SIZE or len(digits) != 2 * len(raw):
            raise ValueError(f"the key {key!r} is not 2 to 32 hex digits, two for each byte")
    else:
        raw = _bytes_of(key, "hex")
        if not 1 <= len(raw) <= KEY_SIZE:
            raise ValueError(f"a hex key of {len(raw)} bytes, not 1 to 16")
    return raw + bytes(KEY_SIZE - len(raw))


def _bytes_of(key: Any, key_format: str) -> bytes:
    if isinstance(key, str) or isinstance(key, bool) or hasattr(type(key), "__index__"):
        raise TypeError(f"a {key_format} key must be bytes, not {type(key).__name__}")
    try:
        return memoryview(key).cast("B").tobytes()
    except TypeError:
        raise TypeError(f"a {key_format} key must be bytes, not {type(key).__name__}") from None


def text_key(key: Any) -> bytes:
    """A text key's UTF-8 bytes (any length)."""
    if isinstance(key, str):
        try:
            return key.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"the key {key!r} is not valid UTF-8 (a lone surrogate)") from None
    raw = _bytes_of(key, "text")
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"the key {raw!r} is not valid UTF-8") from None
    return raw


def decode_inline(key_format: str, raw: bytes) -> KeyValue:
    if key_format == "text":
        return raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    if key_format == "u64":
        return struct.unpack_from("<Q", raw)[0]
    if key_format == "uuid":
        return uuid.UUID(bytes=bytes(raw))
    return bytes(raw)


# --- Reading the sidecar and the key table ------------------------------------------------


class Meta:
    """What the sidecar says of its index, once it is known to belong to it."""

    def __init__(self) -> None:
        self.tags: Optional[List[str]] = None
        self.key_format: Optional[str] = None
        self.key_table: Optional[str] = None
        self.version = 0


def read_small(path: str) -> bytes:
    """The file's bytes, or OSError/ValueError saying why it cannot be one of ours."""
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise ValueError("it is a folder")
    if not stat.S_ISREG(info.st_mode):
        raise ValueError("it is not a regular file")
    if info.st_size > SIDECAR_LIMIT:
        raise ValueError(f"it is larger than {SIDECAR_LIMIT} bytes")
    with open(path, "rb") as file:
        data = file.read(SIDECAR_LIMIT + 1)
    if len(data) > SIDECAR_LIMIT:
        raise ValueError(f"it is larger than {SIDECAR_LIMIT} bytes")
    return data


def _whole_number(value: Any) -> bool:
    return type(value) is int and 0 <= value <= U64_MAX


def parse_sidecar(data: bytes, file_id: int, count: int) -> Meta:
    """The sidecar's meaning for an index of this file id and record count; ValueError
    with the reason when it is not a sidecar or does not belong to that index."""
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ValueError(f"not JSON: {error}") from None
    if not isinstance(doc, dict):
        raise ValueError("not a JSON object")
    meta = Meta()
    if "format" in doc or "version" in doc:
        if doc.get("format") != "vantrel-meta" or doc.get("version") != 2:
            raise ValueError(
                f"format {doc.get('format')!r}, version {doc.get('version')!r}: "
                "not a sidecar version 2"
            )
        meta.version = 2
        theirs = doc.get("file_id")
        if not isinstance(theirs, str) or len(theirs) != 16 or theirs != theirs.lower():
            raise ValueError(f'"file_id" {theirs!r} is not 16 lowercase hex digits')
        try:
            theirs_id = int(theirs, 16)
        except ValueError:
            raise ValueError(f'"file_id" {theirs!r} is not 16 lowercase hex digits') from None
        if file_id == 0:
            raise ValueError(f"it names file id {theirs}, and the index has none")
        if theirs_id != file_id:
            raise ValueError(f"it belongs to file id {theirs}, not this index's {file_id:016x}")
        if not _whole_number(doc.get("record_count")):
            raise ValueError('"record_count" is not a whole number')
    elif file_id != 0:
        raise ValueError(f"it names no file id, and the index has file id {file_id:016x}")
    if "record_count" in doc and doc["record_count"] is not None:
        if not _whole_number(doc["record_count"]):
            raise ValueError('"record_count" is not a whole number')
        if doc["record_count"] != count:
            raise ValueError(
                f"it describes {doc['record_count']} records, and the index holds {count}"
            )
    tags = doc.get("tags")
    if tags is not None:
        if not isinstance(tags, list):
            raise ValueError('"tags" is not a list of names')
        if len(tags) > MAX_TAG_NAMES:
            raise ValueError(f'"tags" has {len(tags)} names; a file has at most {MAX_TAG_NAMES}')
        seen = set()
        for name in tags:
            why = (
                check_tag_name(name, writing=False)
                if isinstance(name, str)
                else ("something not a name")
            )
            if why is not None:
                raise ValueError(f'"tags": {why}')
            if name in seen:
                raise ValueError(f'"tags" names two bits {name!r}')
            seen.add(name)
        meta.tags = list(tags)
    key_format = doc.get("key_format")
    if key_format is not None and key_format not in KEY_FORMATS:
        raise ValueError('"key_format" is none of text, u64, uuid, hex')
    meta.key_format = key_format
    if meta.version == 2:
        table = doc.get("key_table")
        if table is not None:
            if not isinstance(table, str) or not table or os.path.basename(table) != table:
                raise ValueError('"key_table" is not the name of a file in the same folder')
            if key_format != "text":
                raise ValueError('"key_table" is given for keys that are not text')
            meta.key_table = table
    return meta


def check_key_table(header: bytes, size: int, file_id: int, count: int) -> None:
    if size < HEADER_SIZE:
        raise ValueError(f"it is {size} bytes, shorter than its 32-byte header")
    magic, version, theirs, records = struct.unpack_from("<4sIQQ", header)
    if magic != KEY_TABLE_MAGIC:
        raise ValueError(f"its first 4 bytes are {magic!r}, not b'VTRK'")
    if version != KEY_TABLE_VERSION:
        raise ValueError(f"version {version}, not {KEY_TABLE_VERSION}")
    if theirs != file_id:
        raise ValueError(f"it belongs to file id {theirs:016x}, not this index's {file_id:016x}")
    if records != count:
        raise ValueError(f"it holds keys of {records} records, and the index holds {count}")


# --- Why the library refuses a file -------------------------------------------------------


def diagnose(path: Union[str, bytes]) -> Tuple[str, str, Optional[int]]:
    """(reason, what is wrong, errno) for a file the library cannot load; reason is
    "missing", "folder", "not_a_file", "unreadable", a rule's name ("too_short", "magic",
    "version", "record_size", "record_count", "size") or "cannot_load"."""
    import errno as codes

    try:
        info = os.stat(path)
    except FileNotFoundError:
        return "missing", "no such file", codes.ENOENT
    except NotADirectoryError:
        return "missing", "no such file (a part of its path is not a folder)", codes.ENOTDIR
    except OSError as error:
        return "unreadable", f"cannot be examined: {error.strerror}", error.errno
    if stat.S_ISDIR(info.st_mode):
        return "folder", "it is a folder, not an index file", codes.EISDIR
    if not stat.S_ISREG(info.st_mode):
        return "not_a_file", "it is not a regular file (a device, pipe or socket)", None
    try:
        with open(path, "rb") as file:
            header = file.read(HEADER_SIZE)
    except OSError as error:
        return "unreadable", f"cannot be opened: {error.strerror}", error.errno
    size = info.st_size
    lead = "not an index file: "
    if size < HEADER_SIZE:
        return "too_short", f"{lead}{size} bytes, too short to hold the 32-byte header", None
    magic, version, count, record_size = struct.unpack_from("<4sI8xQI", header)
    if magic != b"VTRX":
        return "magic", f"{lead}its first 4 bytes are {magic!r}, not b'VTRX'", None
    if version != 1:
        return "version", f"{lead}version {version} at offset 4, not 1", None
    if record_size != RECORD_SIZE:
        return "record_size", f"{lead}record size {record_size} at offset 24, not 24", None
    if not 1 <= count <= MAX_RECORDS:
        return (
            "record_count",
            f"{lead}record count {count} at offset 16, not 1 to {MAX_RECORDS}",
            None,
        )
    expected = HEADER_SIZE + RECORD_SIZE * count
    if size != expected:
        return (
            "size",
            f"{lead}{size} bytes, and its {count} records take {expected} "
            f"({'cut short' if size < expected else 'bytes after the last record'})",
            None,
        )
    return (
        "cannot_load",
        "a sound index file that the library cannot open or map (held open for writing "
        "by another program, or locked)",
        None,
    )


def file_id_of(path: str) -> int:
    with open(path, "rb") as file:
        header = file.read(HEADER_SIZE)
    return struct.unpack_from("<Q", header, 8)[0] if len(header) == HEADER_SIZE else 0
