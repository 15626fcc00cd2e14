"""Shard sets from Python: made by the tool (VANTREL_TOOL), queried one shard per thread,
merged exactly."""

import json
import os
import random
import shutil
import subprocess
import unittest

import vantrel
from vantrel import _shards
from support import FolderTest, index_bytes, oracle

TOOL = os.environ.get("VANTREL_TOOL")


def query_by_top_tags(shard_set):
    def query(s, mask, k):
        shard = shard_set.shards[s]
        results = vantrel.top_tags(shard.path, mask, min(k, shard.records))
        return [o for o, _ in results], [sc for _, sc in results]

    return query


class Merge(unittest.TestCase):
    def test_merge_is_the_ranking_of_all_records(self):
        rng = random.Random(5)
        for trial in range(200):
            sizes = [rng.randint(1, 30) for _ in range(rng.randint(1, 8))]
            masks = [rng.getrandbits(8) for _ in range(sum(sizes))]
            query = rng.getrandbits(8) or 1
            k = rng.randint(1, 40)
            firsts, answers, first = [], [], 0
            for size in sizes:
                part, _ = oracle(masks[first : first + size], query, k)
                answers.append(([o for o, _ in part], [s for _, s in part]))
                firsts.append(first)
                first += size
            expected, _ = oracle(masks, query, k)
            merged = _shards.merge(answers, firsts, k)
            with self.subTest(trial=trial):
                self.assertEqual([(o, s) for o, s, _, _ in merged], expected)


@unittest.skipUnless(TOOL, "VANTREL_TOOL names the tool that makes shard sets")
class Sets(FolderTest):
    def make(self, name, *args):
        subprocess.run([TOOL, "create", str(self.dir / name), *args, "-q"], check=True)
        return self.dir / name

    def open(self, path, threads=None):
        holder = {}
        shard_set = _shards.ShardSet(path, lambda s, m, k: holder["q"](s, m, k), threads)
        holder["q"] = query_by_top_tags(shard_set)
        self.addCleanup(shard_set.close)
        return shard_set

    def test_a_set_answers_as_the_one_file_of_its_records(self):
        one = self.make("one.vtrx", "--random", "3001", "--density", "0.2", "--seed", "9")
        sharded = self.make("set.vtrx", "--random", "3001", "--density", "0.2", "--seed", "9",
                            "--shards", "6")
        self.assertTrue(_shards.is_manifest(sharded))
        self.assertFalse(_shards.is_manifest(one))
        for threads in (None, 1, 4):
            shard_set = self.open(sharded, threads)
            self.assertEqual(shard_set.record_count, 3001)
            for tags, k in (([0], 5), ([0, 1, 2], 30), (list(range(12)), 10), ([63], 5000)):
                mask = sum(1 << t for t in tags)
                with self.subTest(threads=threads, tags=tags, k=k):
                    expected = vantrel.top_tags(one, mask, k)
                    got = [(o, s) for o, s, _, _ in shard_set.top(mask, k)]
                    self.assertEqual(got, expected)

    def test_sets_that_do_not_fit_together_are_refused_naming_the_shard(self):
        def spoil_manifest(old, new):
            path = self.dir / "s.vtrx"
            path.write_text(path.read_text().replace(old, new, 1))

        cases = [
            ("missing", "shard 1", lambda: (self.dir / "s.vtrx.shard1").unlink()),
            ("truncated", "truncated", lambda: os.truncate(self.dir / "s.vtrx.shard2", 100)),
            ("replaced", "does not belong", lambda: shutil.copy(self.dir / "t.vtrx.shard0", self.dir / "s.vtrx.shard0")),
            ("listed twice", "listed twice", lambda: spoil_manifest('"s.vtrx.shard1"', '"s.vtrx.shard0"')),
            ("names", "disagrees", lambda: (self.dir / "s.vtrx.shard3.meta.json").write_text('{"tags":["a"],"key_format":null}\n')),
        ]
        for name, expected, spoil in cases:
            with self.subTest(name):
                self.make("s.vtrx", "--random", "100", "--shards", "4", "--force")
                self.make("t.vtrx", "--random", "100", "--shards", "4", "--force")
                spoil()
                with self.assertRaises(_shards.ShardSetError) as caught:
                    _shards.read_manifest(self.dir / "s.vtrx")
                self.assertIn(expected, str(caught.exception))

    def test_more_than_eight_shards_are_refused(self):
        path = self.make("s.vtrx", "--random", "100", "--shards", "2")
        doc = json.loads(path.read_text())
        doc["shards"] = doc["shards"] * 5
        path.write_text(json.dumps(doc))
        with self.assertRaisesRegex(_shards.ShardSetError, "10 shards; a set has at most 8"):
            _shards.read_manifest(path)


@unittest.skipUnless(TOOL, "VANTREL_TOOL names the tool that makes shard sets")
class SetIndexes(FolderTest):
    """vantrel.Index(manifest): the same answers as Index of one file of the records."""

    def make(self, name, *args):
        subprocess.run([TOOL, "create", str(self.dir / name), *args, "-q"], check=True)
        return self.dir / name

    def test_index_of_a_manifest_answers_as_index_of_one_file(self):
        random_records = ["--random", "20011", "--density", "0.15", "--seed", "2"]
        one = vantrel.Index(self.make("one.vtrx", *random_records))
        self.addCleanup(one.close)
        for threads in (None, 1, 3):
            sharded = vantrel.Index(self.make("set.vtrx", *random_records, "--shards", "7", "--force"),
                                    threads=threads)
            self.addCleanup(sharded.close)
            self.assertIsInstance(sharded, vantrel.Index)
            self.assertEqual(sharded.record_count, 20011)
            self.assertEqual(len(sharded.shards), 7)
            self.assertLessEqual(sharded.threads, threads or 7)
            for tags, k in (([0], 5), ([1, 2], 1000), (list(range(11)), 20), (0xFF << 56, 30000)):
                with self.subTest(threads=threads, tags=tags, k=k):
                    self.assertEqual(sharded.query(tags, k), one.query(tags, k))
                    ordinals, scores = sharded.query_arrays(tags, k)
                    self.assertEqual((list(ordinals), list(scores)),
                                     tuple(map(list, one.query_arrays(tags, k))))
                    self.assertEqual(ordinals.itemsize, 8)

    def test_names_and_keys_are_the_sets(self):
        lines = "".join(f"key-{i}\t{'web' if i % 3 == 0 else 'db'}{',late' if i > 40 else ''}\n"
                        for i in range(50))
        one, sharded = self.dir / "one.vtrx", self.dir / "set.vtrx"
        for path, extra in ((one, []), (sharded, ["--shards", "4"])):
            subprocess.run([TOOL, "create", str(path), "--from", "-", "--tag-names",
                            "--key-format", "text", "-q", *extra],
                           input=lines.encode(), check=True)
        a, b = vantrel.Index(one), vantrel.Index(sharded)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.assertEqual(b.tag_names, ["web", "db", "late"])
        self.assertEqual(b.key_format, "text")
        self.assertEqual(b.query(["late", "web"], 10), a.query(["late", "web"], 10))
        self.assertEqual(b.key(45), "key-45")
        with self.assertRaises(vantrel.UnknownTagError):
            b.query(["nope"], 3)


if __name__ == "__main__":
    unittest.main()
