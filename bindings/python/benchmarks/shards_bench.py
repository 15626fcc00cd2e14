"""A shard set's query from Python (vantrel.Index of the manifest) beside the same query by
the tool (`vantrel query SET --repeat R`), and each against one file of the same records.

    shards_bench.py ONE SET --tool PATH [--repeat R]

ONE is an index file, SET the manifest of a shard set of the same records. Pin the process
to one core per shard (taskset -c 0-7 ...). The tool reports the fastest of its R runs, so
each figure here is the fastest of R runs too; Python's runs interleave one file and set.
"""

import argparse
import json
import subprocess
import time

import vantrel

CASES = [(3, 10), (3, 1000), (6, 10), (6, 1000), (12, 10), (12, 1000)]


def fastest(call, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("one")
    parser.add_argument("set")
    parser.add_argument("--tool", required=True)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()

    one, shards = vantrel.Index(args.one), vantrel.Index(args.set)
    print(f"{shards.record_count} records; {len(shards.shards)} shards on {shards.threads} threads; "
          f"fastest of {args.repeat} runs")
    print(f"{'tags':>5} {'k':>6} {'one file ms':>12} {'set ms':>10} {'one/set':>8} "
          f"{'tool set ms':>12} {'python/tool':>12}")
    for tags, k in CASES:
        mask = (1 << tags) - 1
        assert one.query(mask, k) == shards.query(mask, k)
        one_best = set_best = None
        for _ in range(args.repeat):  # interleaved
            a = fastest(lambda: one.query(mask, k), 1)
            b = fastest(lambda: shards.query(mask, k), 1)
            one_best = a if one_best is None else min(one_best, a)
            set_best = b if set_best is None else min(set_best, b)
        run = subprocess.run([args.tool, "query", args.set, "--tags", ",".join(map(str, range(tags))),
                              "-k", str(k), "--repeat", str(args.repeat), "--json"],
                             capture_output=True, check=True)
        tool = json.loads(run.stdout)["scan_seconds"]
        print(f"{tags:>5} {k:>6} {one_best * 1e3:>12.3f} {set_best * 1e3:>10.3f} "
              f"{one_best / set_best:>8.2f} {tool * 1e3:>12.3f} {set_best / tool:>12.2f}")


if __name__ == "__main__":
    main()
