"""A shard set's query from Python (vantrel.Index of the manifest) beside the same query by
the tool (`vantrel query SET --repeat R`), and the tool's query of one file of the same
records.

    shards_bench.py ONE SET --tool PATH [--pairs P] [--repeat R]

ONE is an index file, SET the manifest of a shard set of the same records. Pin the process
to one core per shard (taskset -c 0-7 ...). Memory bandwidth drifts from moment to moment,
so the figures are paired: P times, the tool (the fastest of its R runs, which leaves out
its process's start and first reads) and Python (the fastest of R) take turns, which goes
first alternating, and each column is the median of its P values, "python/tool" the median
of the P ratios. The one file is queried by the tool only: the library's cache holds 8
files, and a ninth in this process would evict a shard on each turn.
"""

import argparse
import json
import statistics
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
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    shards = vantrel.Index(args.set)
    print(f"{shards.record_count} records; {len(shards.shards)} shards on {shards.threads} threads; "
          f"medians of {args.pairs} pairs of the fastest of {args.repeat}; "
          f"compiled half: {vantrel.native_path or 'none'}")
    print(f"{'tags':>5} {'k':>6} {'tool one ms':>12} {'tool set ms':>12} {'one/set':>8} "
          f"{'python set ms':>14} {'python/tool':>12}")

    def tool(path, tags, k):
        run = subprocess.run([args.tool, "query", path, "--tags", ",".join(map(str, range(tags))),
                              "-k", str(k), "--repeat", str(args.repeat), "--json"],
                             capture_output=True, check=True)
        answer = json.loads(run.stdout)
        return answer["scan_seconds"], [(r["ordinal"], r["score"]) for r in answer["results"]]

    for tags, k in CASES:
        mask = (1 << tags) - 1
        _, expected = tool(args.one, tags, k)
        assert [(m.ordinal, m.score) for m in shards.query(mask, k)] == expected
        ones, sets, pythons, ratios = [], [], [], []
        for pair in range(args.pairs):
            ones.append(tool(args.one, tags, k)[0])
            if pair % 2:
                sets.append(tool(args.set, tags, k)[0])
                pythons.append(fastest(lambda: shards.query(mask, k), args.repeat))
            else:
                pythons.append(fastest(lambda: shards.query(mask, k), args.repeat))
                sets.append(tool(args.set, tags, k)[0])
            ratios.append(pythons[-1] / sets[-1])
        one, tool_set = statistics.median(ones), statistics.median(sets)
        print(f"{tags:>5} {k:>6} {one * 1e3:>12.3f} {tool_set * 1e3:>12.3f} "
              f"{one / tool_set:>8.2f} {statistics.median(pythons) * 1e3:>14.3f} "
              f"{statistics.median(ratios):>12.2f}")


if __name__ == "__main__":
    main()
