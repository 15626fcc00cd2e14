"""A shard set's query from Python (vantrel.Index of the manifest) beside the same query by
the tool (`vantrel query SET --repeat R`), and the tool's query of one file of the same
records.

    shards_bench.py ONE SET --tool PATH [--repeat R]

ONE is an index file, SET the manifest of a shard set of the same records. Pin the process
to one core per shard (taskset -c 0-7 ...). The tool reports the fastest of its R runs, so
each figure here is the fastest of R runs too. The one file is queried by the tool only:
the library's cache holds 8 files, and a ninth in this process would evict a shard on each
turn.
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

    shards = vantrel.Index(args.set)
    print(f"{shards.record_count} records; {len(shards.shards)} shards on {shards.threads} threads; "
          f"fastest of {args.repeat} runs; compiled half: {vantrel.native_path or 'none'}")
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
        one_time, expected = tool(args.one, tags, k)
        set_time, _ = tool(args.set, tags, k)
        assert [(m.ordinal, m.score) for m in shards.query(mask, k)] == expected
        python = fastest(lambda: shards.query(mask, k), args.repeat)
        print(f"{tags:>5} {k:>6} {one_time * 1e3:>12.3f} {set_time * 1e3:>12.3f} "
              f"{one_time / set_time:>8.2f} {python * 1e3:>14.3f} {python / set_time:>12.2f}")

if __name__ == "__main__":
    main()
