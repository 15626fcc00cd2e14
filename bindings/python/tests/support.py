"""What the binding's tests share: index files built by hand, and the query's oracle."""

import pathlib
import shutil
import struct
import tempfile
import unittest

import vantrel


def index_bytes(masks):
    """A valid index file: the 32-byte header, then one 24-byte record per mask."""
    header = struct.pack("<4sI8sQI4s", b"VTRX", 1, b"\xaa" * 8, len(masks), 24, b"\xbb" * 4)
    return header + b"".join(b"\xcc" * 16 + struct.pack("<Q", mask) for mask in masks)


def oracle(masks, query, k):
    """What top_tags answers, and how many records it reads: every record until k full
    matches are placed, then none."""
    full = bin(query).count("1")
    scored, matches, scanned = [], 0, len(masks)
    for ordinal, mask in enumerate(masks):
        score = bin(mask & query).count("1")
        if score:
            scored.append((ordinal, score))
        if score == full:
            matches += 1
            if matches == k:
                scanned = ordinal + 1
                break
    scored.sort(key=lambda pair: (-pair[1], pair[0]))
    return scored[:k], scanned


class FolderTest(unittest.TestCase):
    """Each test in a folder of its own, with an empty cache."""

    def setUp(self):
        vantrel.clear_cache()
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-py-"))

    def tearDown(self):
        vantrel.clear_cache()  # unmaps the files, so the folder can go
        shutil.rmtree(self.dir)

    def index(self, name, masks):
        path = self.dir / name
        path.write_bytes(index_bytes(masks))
        return path
