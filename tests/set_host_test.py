"""vantrel-set-host, the C host that queries a shard set's shards on one thread each, answers
as `vantrel query` does on the set's manifest (and as one file of the same records), on the
build's own programs (the Windows ones under Wine).

    set_host_test.py EMULATOR_WORDS... -- TOOL SET_HOST
"""
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

split = sys.argv.index("--")
EMULATOR, (TOOL, SET_HOST) = sys.argv[1:split], sys.argv[split + 1 :]


def run(program, *args):
    done = subprocess.run(EMULATOR + [program, *args], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{program} {args}: {done.stderr.decode('utf-8', 'replace')}")
    return done.stdout.decode("utf-8")


class SetHost(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-set-host-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def test_the_host_merges_as_the_tool_and_one_file_answer(self):
        one, sharded = self.dir / "one.vtrx", self.dir / "set.vtrx"
        for path, extra in ((one, []), (sharded, ["--shards", "5"])):
            run(TOOL, "create", str(path), "--random", "4001", "--density", "0.25", "--seed", "4",
                "-q", *extra)
        shards = [str(self.dir / f"set.vtrx.shard{i}") for i in range(5)]
        for mask, k in ((0x1, 7), (0x7, 40), (0xFFF, 25), (0x8000000000000000, 5000)):
            tags = ",".join(str(b) for b in range(64) if mask >> b & 1)
            with self.subTest(mask=hex(mask), k=k):
                printed = run(SET_HOST, f"{mask:x}", str(k), *shards)
                lines = printed.splitlines()
                self.assertEqual(lines[0], "records: 4001")
                host = [tuple(map(int, re.fullmatch(r"record (\d+): score (\d+)", l).groups()))
                        for l in lines[1:]]
                for path in (sharded, one):
                    answer = json.loads(run(TOOL, "query", str(path), "--tags", tags, "-k", str(k),
                                            "--json"))
                    self.assertEqual(host, [(r["ordinal"], r["score"]) for r in answer["results"]])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
