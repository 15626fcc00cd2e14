"""What a query costs from Python beside the same call made from C, on random files.

    query_bench.py [--records 1000000,10000000] [--repeat R] [--folder DIR] [--cc CC]

For each file size, with keys (text keys, in a key table) and without, and k = 10 (the
scan stops early) and k = 1000, it times per call: the library's call from a C loop (a
helper compiled here with CC, default cc), the same call through ctypes with everything
prepared (the least any Python call costs), Index.query (Match tuples, with keys where
the file has them), Index.query_arrays (two arrays, no object per result) and top_tags.
Each figure is the median over R interleaved repetitions; "+us" is the median of the
paired differences from the C call, "ns/result" that difference over the results. Run
it pinned to one core (taskset -c 13 ...).
"""

import argparse
import ctypes
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import vantrel

HELPER = r"""
#include <stdint.h>
#include <time.h>
typedef int32_t (*TopTags)(const uint16_t*, uint64_t, uint32_t, uint32_t*, uint32_t*, uint32_t*);
double Run(TopTags f, const uint16_t* path, uint64_t mask, uint32_t k, uint32_t* records,
           uint32_t* scores, uint32_t* count, long calls) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < calls; ++i)
        if (f(path, mask, k, records, scores, count) != 0) return -1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    return ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / calls;
}
"""

NAMES = [f"tag-{t}" for t in range(64)]


def random_masks(n):
    try:
        import numpy

        rng = numpy.random.default_rng(1)
        words = [rng.integers(0, 2**64, n, dtype=numpy.uint64, endpoint=False) for _ in range(3)]
        return words[0] & words[1] & words[2]  # each tag in one record of 8
    except ImportError:
        rng = random.Random(1)
        return [rng.getrandbits(64) & rng.getrandbits(64) & rng.getrandbits(64) for _ in range(n)]


def compile_helper(cc, folder):
    source = os.path.join(folder, "helper.c")
    library = os.path.join(folder, "helper.so")
    with open(source, "w") as file:
        file.write(HELPER)
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    helper = ctypes.CDLL(library)
    helper.Run.restype = ctypes.c_double
    helper.Run.argtypes = (
        (ctypes.c_void_p,) * 2
        + (ctypes.c_uint64, ctypes.c_uint32)
        + (ctypes.c_void_p,) * 3
        + (ctypes.c_long,)
    )
    return helper


def per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls * 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", default="1000000,10000000")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"))
    args = parser.parse_args()
    sizes = [int(n) for n in args.records.split(",")]

    with tempfile.TemporaryDirectory(dir=args.folder, prefix="vantrel-query-bench-") as folder:
        helper = compile_helper(args.cc, folder)
        lib = vantrel._load()
        top = ctypes.cast(lib.Vantrel_TopTags, ctypes.c_void_p).value
        tags = ["tag-3", "tag-7"]
        mask = (1 << 3) | (1 << 7)
        print(
            f"Python {sys.version.split()[0]}, {args.repeat} repetitions; "
            "microseconds per call (median); compiled half: "
            + (vantrel.native_path or "none (VANTREL_NATIVE names it)")
        )
        print(
            f"{'file':>12} {'keys':>4} {'k':>5} {'results':>7} {'C':>9} {'ctypes':>9} "
            f"{'query':>9} {'+us':>7} {'ns/result':>9} {'arrays':>9} {'+us':>7} {'top_tags':>9}"
        )
        for n in sizes:
            masks = random_masks(n)
            for keyed in (False, True):
                path = os.path.join(folder, f"r{n}-{int(keyed)}.vtrx")
                keys = (f"package-{i}" for i in range(n)) if keyed else None
                vantrel.write_index(path, masks, keys=keys, tag_names=NAMES)
                index = vantrel.Index(path)
                units = vantrel._path_units(path)
                for k in (10, 1000):
                    records = (ctypes.c_uint32 * k)()
                    scores = (ctypes.c_uint32 * k)()
                    count = ctypes.c_uint32()
                    addresses = [ctypes.addressof(x) for x in (units, records, scores, count)]
                    function = lib.Vantrel_TopTags

                    def c_call(calls):
                        return helper.Run(top, addresses[0], mask, k, *addresses[1:], calls)

                    def bare():
                        function(addresses[0], mask, k, addresses[1], addresses[2], addresses[3])

                    results = len(index.query(tags, k))
                    c_ns = c_call(200)
                    calls = max(20, min(20000, int(0.05e9 / max(c_ns, 1))))
                    figures = {name: [] for name in ("C", "ctypes", "query", "arrays", "top_tags")}
                    for _ in range(args.repeat):
                        figures["C"].append(c_call(calls))
                        figures["ctypes"].append(per_call(bare, calls))
                        figures["query"].append(per_call(lambda: index.query(tags, k), calls))
                        figures["arrays"].append(
                            per_call(lambda: index.query_arrays(tags, k), calls)
                        )
                        figures["top_tags"].append(
                            per_call(lambda: vantrel.top_tags(path, mask, k), calls)
                        )
                    median = {name: statistics.median(v) / 1e3 for name, v in figures.items()}
                    extra = statistics.median(q - c for q, c in zip(figures["query"], figures["C"]))
                    extra_arrays = statistics.median(
                        a - c for a, c in zip(figures["arrays"], figures["C"])
                    )
                    print(
                        f"{n:>12,} {'on' if keyed else 'off':>4} {k:>5} {results:>7} "
                        f"{median['C']:>9.2f} {median['ctypes']:>9.2f} {median['query']:>9.2f} "
                        f"{extra / 1e3:>7.2f} {extra / max(results, 1):>9.0f} "
                        f"{median['arrays']:>9.2f} {extra_arrays / 1e3:>7.2f} "
                        f"{median['top_tags']:>9.2f}"
                    )
                index.close()
                vantrel.clear_cache()
                for name in (path, path + ".keys", path + ".meta.json"):
                    if os.path.exists(name):
                        os.unlink(name)


if __name__ == "__main__":
    main()
