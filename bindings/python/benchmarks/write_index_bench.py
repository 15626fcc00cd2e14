"""write_index's speed in records per second, for each form of input, beside the tool's
`vantrel create --from` on the same records.

    write_index_bench.py [--records N] [--repeat R] [--folder DIR] [--tool PATH]

Run it pinned to one core (taskset -c 13 ...). Each figure is the median of R runs, the
forms interleaved; a run includes the final fsync and rename, so on a disk the buffers'
forms show the disk's speed: --folder /dev/shm (where a sync costs nothing) shows the
writer's own. NumPy forms need NumPy and are left out without it.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from array import array

import vantrel


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=5_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument(
        "--folder", default=None, help="where the files go (default: a temp folder)"
    )
    parser.add_argument("--tool", default=None, help="the vantrel program, for a comparison")
    args = parser.parse_args()

    rng = random.Random(1)
    n = args.records
    masks = [rng.getrandbits(64) & rng.getrandbits(64) & rng.getrandbits(64) for _ in range(n)]
    tag_lists = [[t for t in range(64) if m >> t & 1] for m in masks[: min(n, 2_000_000)]]
    few_tags = [rng.sample(range(64), 3) for _ in range(min(n, 2_000_000))]
    keys = [i.to_bytes(16, "little") for i in range(n)]
    text_keys = [f"package-{i}" for i in range(n)]
    names = [f"role::tag-{t}" for t in range(64)]
    named = [[names[t] for t in tags] for tags in tag_lists]
    packed = array("Q", masks)
    forms = {
        "masks (array('Q'), no per-record work)": lambda: packed,
        "masks (list)": lambda: masks,
        "masks (generator)": lambda: (m for m in masks),
        "masks with 16-byte keys": lambda: masks,
        "masks with text keys (key table)": lambda: masks,
        f"tag names (list, {sum(map(len, named)) / len(named):.1f} names each)": lambda: named,
        f"tag lists (list, {sum(map(len, tag_lists)) / len(tag_lists):.1f} tags each)": lambda: tag_lists,
        "tag lists (list, 3 tags each)": lambda: few_tags,
    }
    try:
        import numpy
    except ImportError:
        numpy = None
    if numpy is not None:
        as_numpy = numpy.frombuffer(packed, dtype=numpy.uint64)
        forms = {"masks (NumPy uint64, no per-record work)": lambda: as_numpy, **forms}
    chosen_keys = {"16-byte keys": keys, "text keys": text_keys}
    with tempfile.TemporaryDirectory(dir=args.folder, prefix="vantrel-write-bench-") as folder:
        path = os.path.join(folder, "bench.vtrx")
        times = {form: [] for form in forms}
        counts = {}
        for _ in range(args.repeat):
            for form, records in forms.items():
                given = records()
                start = time.perf_counter()
                form_keys = next((k for name, k in chosen_keys.items() if name in form), None)
                counts[form] = vantrel.write_index(path, given, keys=form_keys, overwrite=True)
                times[form].append(time.perf_counter() - start)
                for leftover in (path, path + ".keys", path + ".meta.json"):
                    if os.path.exists(leftover):
                        os.unlink(leftover)
        print(
            f"write_index, {n:,} records into {folder}, median of {args.repeat} runs "
            f"(Python {sys.version.split()[0]})"
        )
        best = {}
        for form, seconds in times.items():
            best[form] = counts[form] / statistics.median(seconds)
            print(f"  {form:44} {best[form] / 1e6:7.2f} M records/s")
        if args.tool:
            text = os.path.join(folder, "bench.txt")
            with open(text, "w") as file:
                file.writelines(",".join(map(str, tags)) + "\n" for tags in tag_lists)
            seconds = []
            for _ in range(args.repeat):
                start = time.perf_counter()
                subprocess.run(
                    [args.tool, "create", path, "--from", text, "--quiet", "--force"], check=True
                )
                seconds.append(time.perf_counter() - start)
            tool = len(tag_lists) / statistics.median(seconds)
            print(
                f"  {'vantrel create --from (text, same tag lists)':44} {tool / 1e6:7.2f} M records/s"
            )


if __name__ == "__main__":
    main()
