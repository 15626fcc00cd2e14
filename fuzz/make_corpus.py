#!/usr/bin/env python3
"""Writes the seed corpus for the index fuzzer into fuzz/corpus/.

Valid files of a few shapes, then one file per way a file can fail to load: too short,
truncated, too long, and each header rule broken. The fuzz check takes its query masks and
capacities from header bytes 8-15 and 28-31 (which the library never reads), so those are
set to something worth asking. Run it again after changing it and commit the result.
"""
import os
import random
import struct

MAGIC = 0x58525456
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def header(count, magic=MAGIC, version=1, record_size=24, query=0x5, capacity=3):
    return (struct.pack("<II", magic, version) + struct.pack("<Q", query) +
            struct.pack("<Q", count) + struct.pack("<II", record_size, capacity))


def records(masks):
    return b"".join(bytes(range(16)) + struct.pack("<Q", m) for m in masks)


def index(masks, **kw):
    return header(len(masks), **kw) + records(masks)


def main():
    rng = random.Random(7)
    example = [0x1, 0xA, 0x4, 0xB, 0x3, 0xF, 0x8]
    many = [rng.getrandbits(64) & rng.getrandbits(64) for _ in range(150)]
    files = {
        # Loads.
        "valid_one_record": index([0x5]),
        "valid_ranking": index(example, query=0xB, capacity=3),
        "valid_early_stop": index([0x2, 0x6, 0xF, 0x6], query=0x6, capacity=2),
        "valid_ties_at_capacity": index([0x1, 0x2, 0x3, 0x1, 0x3, 0x2], query=0x3, capacity=2),
        "valid_all_tags": index([~0 & (2**64 - 1), 2**63, 0, 2**64 - 2], query=2**64 - 1,
                                capacity=2),
        "valid_no_match": index([0x10, 0x20], query=0x1, capacity=4),
        "valid_many": index(many, query=0xF0F0, capacity=10),
        "valid_full_matches_only": index([0x7] * 20, query=0x7, capacity=20),
        # Does not load: size.
        "empty": b"",
        "short_31_bytes": index([0x5])[:31],
        "header_only_count_0": header(0),
        "header_only_count_1": header(1),
        "truncated_last_record": index(example)[:-1],
        "one_byte_too_long": index(example) + b"\0",
        "one_record_too_many": index(example) + records([0x1]),
        # Does not load: header rules.
        "magic_reversed": index(example, magic=0x56545258),
        "version_0": index(example, version=0),
        "version_2": index(example, version=2),
        "record_size_23": index(example, record_size=23),
        "record_size_25_fitting": header(2, record_size=25) + b"\x01" * 50,
        "count_2_pow_32": header(2**32) + records([0x1]),
        "count_2_pow_32_plus_1": header(2**32 + 1) + records([0x1]),
        "count_wraps_size": header(2**61 + 1) + records([0x1]),
        "count_max": header(2**64 - 1) + records([0x1]),
    }
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, data in sorted(files.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
