#!/usr/bin/env python3
"""Writes the crafted seeds of the index fuzzer into fuzz/corpus/ (fuzz/index_input.h
describes the input layout).

Decoded seeds: rising scores through files of hundreds of records (the query's dense
blocks and streaks), full matches that fill the arrays at each place a scan can stop,
ties at the capacity, the largest file, every broken header rule, the cache's eviction
and the path probes. Raw seeds: the earlier arbitrary-bytes corpus, one file per way a
file can fail to load. The rest of fuzz/corpus/ (files named by their SHA-1) was merged
from long fuzzing runs (see the README); this script rewrites only its own seeds. Run it
again after changing it and commit the result.
"""
import os
import random
import re
import struct

MAGIC = 0x58525456
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
FULL = 2**64 - 1

# Segment kinds and query mask / capacity kinds, as numbered by the decoder.
CONSTANT, RISING, FALLING, RANDOM_RANGE, PERIODIC_FULL, PALETTE, RANDOM_MASKS, TWO_SCORES = range(8)
MASK_PRIMARY, MASK_LITERAL, MASK_ALL = 0, 2, 3
CAP_SMALL, CAP_FULL_UP_TO, CAP_AROUND_COUNT, CAP_ANY, CAP_HUGE, CAP_RAW, CAP_FULL_AROUND = range(7)


def count_code(records):
    """countBits, countRaw for a record count of 1 to 65 536."""
    v = records - 1
    bits = max(v.bit_length(), 1)
    if bits > 12:
        bits = 16
    code = bits if bits < 7 else (210 + bits - 7 if bits < 16 else 250)
    return code, v


def segment(kind, length, a=0, b=0, period=1, palette=()):
    bits = max((length - 1).bit_length(), 1)
    data = struct.pack("<BBHBBH", kind, bits, length - 1, a, b, period - 1)
    return data + b"".join(struct.pack("<Q", m) for m in palette)


def query(mask_kind=MASK_PRIMARY, mask=0, cap_kind=CAP_SMALL, cap=0):
    return struct.pack("<BQBI", mask_kind, mask, cap_kind, cap)


def decoded(records, query_mask, queries, segments, shape=0, noise=0, seed=1, filler=0xA5,
            flags=0):
    bits, raw = count_code(records)
    evicts = 0xC0 if flags & 15 == 15 else 0
    data = struct.pack("<BBHQQIBBB", shape, bits, raw, query_mask, noise, seed, filler, flags,
                       evicts | len(queries) - 1)
    data += b"".join(queries) + b"".join(segments)
    # A file has at most 32 records per byte of input; bytes after the last segment are
    # never read.
    return data + bytes(max(0, -(-records // 32) - len(data)))


def header(count, magic=MAGIC, version=1, record_size=24, query=0x5, capacity=3):
    return (struct.pack("<II", magic, version) + struct.pack("<Q", query) +
            struct.pack("<Q", count) + struct.pack("<II", record_size, capacity))


def records(masks):
    return b"".join(bytes(range(16)) + struct.pack("<Q", m) for m in masks)


def index(masks, **kw):
    return header(len(masks), **kw) + records(masks)


def raw_seeds():
    rng = random.Random(7)
    example = [0x1, 0xA, 0x4, 0xB, 0x3, 0xF, 0x8]
    many = [rng.getrandbits(64) & rng.getrandbits(64) for _ in range(150)]
    files = {
        # Loads.
        "valid_one_record": index([0x5]),
        "valid_ranking": index(example, query=0xB, capacity=3),
        "valid_early_stop": index([0x2, 0x6, 0xF, 0x6], query=0x6, capacity=2),
        "valid_ties_at_capacity": index([0x1, 0x2, 0x3, 0x1, 0x3, 0x2], query=0x3, capacity=2),
        "valid_all_tags": index([FULL, 2**63, 0, 2**64 - 2], query=FULL, capacity=2),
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
    return {"raw_" + name: b"\xff" + data for name, data in files.items()}


def decoded_seeds():
    q16 = 0xFFFF  # a full match scores 16
    seeds = {
        # Scores rising through the file: arrays fill with low scores, then nearly every
        # block is dense and placed by streaks, the lowest held score climbing throughout.
        "rising_512": decoded(512, q16, [query(cap_kind=CAP_ANY, cap=199),
                                         query(cap_kind=CAP_ANY, cap=17)],
                              [segment(RISING, 512, a=1, period=64)]),
        "rising_steep": decoded(400, q16, [query(cap_kind=CAP_ANY, cap=200)],
                                [segment(RISING, 400, a=1, period=8)]),
        "falling_then_rising": decoded(600, q16, [query(cap_kind=CAP_ANY, cap=100)],
                                       [segment(FALLING, 200, a=16, period=12),
                                        segment(RISING, 400, a=1, period=25)]),
        # Full matches fill the arrays: while they fill, right after, in a skimmed block, in
        # a dense run and among the last records.
        "stop_while_filling": decoded(64, 0xF0, [query(cap_kind=CAP_FULL_UP_TO, cap=32)],
                                      [segment(PERIODIC_FULL, 64, a=0, period=3)]),
        "stop_in_skim": decoded(300, q16, [query(cap_kind=CAP_FULL_AROUND, cap=1)],
                                [segment(CONSTANT, 150, a=3),
                                 segment(PERIODIC_FULL, 150, a=1, period=29)]),
        "stop_in_dense_run": decoded(300, q16, [query(cap_kind=CAP_SMALL, cap=19)],
                                     [segment(RISING, 120, a=1, period=8),
                                      segment(CONSTANT, 180, a=16)]),
        "stop_at_the_end": decoded(205, 0xFF, [query(cap_kind=CAP_FULL_AROUND, cap=1)],
                                   [segment(CONSTANT, 200, a=1),
                                    segment(CONSTANT, 5, a=8)]),
        "ties_at_capacity": decoded(300, 0x3, [query(cap_kind=CAP_SMALL, cap=9)],
                                    [segment(RANDOM_RANGE, 300, a=1, b=2)]),
        "largest_random": decoded(65536, 0x00FF00FF00FF00FF,
                                  [query(cap_kind=CAP_ANY, cap=5000),
                                   query(MASK_ALL, cap_kind=CAP_HUGE)],
                                  [segment(RANDOM_MASKS, 65536, b=1)], seed=99),
        "palette": decoded(200, 0xF, [query(MASK_LITERAL, 0x3C, CAP_AROUND_COUNT, 2)],
                           [segment(PALETTE, 200, a=3, b=1, palette=(0x1, 0x3C, 0xFF, 0x30))]),
        # The cache: nine spellings of the path evict the first; then the path probes.
        "evictions": decoded(50, 0x7, [query()], [segment(RANDOM_RANGE, 50, a=0, b=3)],
                             flags=15),
        "query_loads": decoded(50, 0x7, [query()], [segment(RANDOM_RANGE, 50, a=0, b=3)],
                               flags=16),
        "probe_empty": decoded(5, 0x1, [query()], [segment(CONSTANT, 5, a=1)], flags=5 << 5),
        "probe_too_long": decoded(5, 0x1, [query()], [segment(CONSTANT, 5, a=1)], flags=6 << 5),
        "probe_missing": decoded(5, 0x1, [query()], [segment(CONSTANT, 5, a=1)], flags=7 << 5),
    }
    # One seed per broken rule of the header or size.
    for rule in range(14):
        seeds["broken_rule_%02d" % rule] = decoded(
            20, 0x3, [query()], [segment(RANDOM_RANGE, 20, a=0, b=2)], shape=0xF0 + rule)
    return {"decoded_" + name: data for name, data in seeds.items()}


def main():
    os.makedirs(OUT, exist_ok=True)
    merged = re.compile(r"^[0-9a-f]{40}$")
    for name in os.listdir(OUT):
        if not merged.match(name):
            os.remove(os.path.join(OUT, name))
    for name, data in sorted({**raw_seeds(), **decoded_seeds()}.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
