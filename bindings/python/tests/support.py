"""What the binding's tests share: index files built by hand, and the query's oracle."""

import struct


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
