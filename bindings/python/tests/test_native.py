"""The compiled half (vantrel._native) against the package's own Python path: the same
answers, keys and errors from one file and from a shard set, from many threads at once and
in a forked child. They skip where the package runs without it (VANTREL_NATIVE=off, or an
interpreter it was not built for), where the rest of the suite covers the Python path alone."""

import os
import random
import subprocess
import sys
import threading
import unittest
import uuid

import vantrel
from vantrel import _shards
from support import FolderTest

NATIVE = os.environ.get("VANTREL_NATIVE")
vantrel.cache_hits()  # loads the library, and the compiled half with it
IN_USE = vantrel.native_path is not None
TOOL = os.environ.get("VANTREL_TOOL")
CHILD_SECONDS = 30  # a hang detector, not a timer


def python_query(index, tags, k):
    """Index.query as it answers without the compiled half."""
    native, index._native = index._native, None
    try:
        return vantrel.Index.query(index, tags, k)
    finally:
        index._native = native


def random_masks(rng, count, bits=8):
    return [rng.getrandbits(bits) for _ in range(count)]


@unittest.skipUnless(IN_USE, "the package runs without its compiled half")
class OneFile(FolderTest):
    def test_the_module_in_use_is_the_one_named(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1, 2, 3])
        with vantrel.Index(path) as index:
            self.assertIsNotNone(index._native)
        if NATIVE:
            self.assertEqual(vantrel.native_path, NATIVE)

    def test_answers_and_keys_are_the_python_paths(self):
        rng = random.Random(3)
        count = 3000
        masks = random_masks(rng, count)
        long_text = ["näme-" + "x" * rng.randint(0, 300) + str(i) for i in range(count)]
        key_sets = {
            "none": None,
            "text in the record": [f"k{i}" for i in range(count)],
            "text in the key table": long_text,
            "u64": [rng.getrandbits(64) for _ in range(count)],
            "hex": [rng.getrandbits(128).to_bytes(16, "little") for _ in range(count)],
            "uuid": [uuid.UUID(int=rng.getrandbits(128)) for _ in range(count)],
        }
        formats = {"u64": "u64", "hex": "hex", "uuid": "uuid"}
        # k past the stack's 1024 results, past the file, and a mask as names or numbers.
        queries = [(0b1, 1), ([0, 1], 10), ([2, 5, 7], 1000), (0xFF, 1025), (0xF0, 5000)]
        for name, keys in key_sets.items():
            path = self.dir / f"{name.replace(' ', '-')}.vtrx"
            vantrel.write_index(path, masks, keys=keys, key_format=formats.get(name))
            with vantrel.Index(path) as index:
                for tags, k in queries:
                    with self.subTest(keys=name, tags=tags, k=k):
                        got = index.query(tags, k)
                        self.assertEqual(got, python_query(index, tags, k))
                        self.assertTrue(all(type(m) is vantrel.Match for m in got))
                        if keys is not None and got:
                            self.assertEqual(got[0].key, keys[got[0].ordinal])

    def test_text_keys_in_the_records_of_older_files(self):
        # Files written before key tables hold text keys in the records' 16 bytes, NUL-padded;
        # 16 bytes without a NUL and bytes that are not UTF-8 read as the Python path reads them.
        path = self.dir / "old.vtrx"
        keys = [b"short", b"sixteen-bytes-xx", "näme".encode(), b"\xff\xfe-broken"]
        vantrel.write_index(path, [3, 1, 2, 3])
        data = bytearray(path.read_bytes())
        for i, key in enumerate(keys):
            data[32 + 24 * i : 48 + 24 * i] = key.ljust(16, b"\0")
        path.write_bytes(bytes(data))
        file_id = int.from_bytes(data[8:16], "little")
        sidecar = vantrel._formats.encode_sidecar(file_id, len(keys), None, "text", None)
        (self.dir / "old.vtrx.meta.json").write_bytes(sidecar)
        with vantrel.Index(path) as index:
            got = index.query([0, 1], 4)
            self.assertEqual(got, python_query(index, [0, 1], 4))
            self.assertEqual({m.key for m in got},
                             {"short", "sixteen-bytes-xx", "näme", "\ufffd\ufffd-broken"})

    def test_a_damaged_key_pair_gives_none_as_the_python_path_does(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1, 1, 1], keys=["a" * 40, "b" * 40, "c" * 40])
        data = bytearray(path.read_bytes())
        data[32 + 24 : 32 + 24 + 16] = (1 << 40).to_bytes(8, "little") + (5).to_bytes(8, "little")
        path.write_bytes(bytes(data))  # the key pair of record 1 points past the key table
        with vantrel.Index(path) as index:
            got = index.query([0], 3)
            self.assertEqual([m.key for m in got], ["a" * 40, None, "c" * 40])
            self.assertEqual(got, python_query(index, [0], 3))

    def test_errors_are_the_python_paths(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1, 2], tag_names=None)
        with vantrel.Index(path) as index:
            for tags, k, error in (
                ([0], 0, vantrel.InvalidArgumentError),
                ([0], 2**32, vantrel.InvalidArgumentError),
                ([], 5, vantrel.InvalidArgumentError),
                (["nope"], 5, vantrel.UnknownTagError),
                ([64], 5, vantrel.InvalidArgumentError),
            ):
                with self.subTest(tags=tags, k=k):
                    with self.assertRaises(error) as native:
                        index.query(tags, k)
                    with self.assertRaises(error) as python:
                        python_query(index, tags, k)
                    self.assertEqual(str(native.exception), str(python.exception))
            path.unlink()
            vantrel.clear_cache()  # the next query finds the file gone
            with self.assertRaises(vantrel.IndexUnavailableError):
                index.query([0], 1)

    def test_a_replaced_file_is_read_again(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1, 1], keys=["old-0", "old-1"])
        index = vantrel.Index(path)
        self.assertEqual([m.key for m in index.query([0], 5)], ["old-0", "old-1"])
        vantrel.write_index(path, [1, 1, 1], keys=["new-0", "new-1", "new-2"], overwrite=True)
        self.assertEqual([m.key for m in index.query([0], 5)], ["new-0", "new-1", "new-2"])
        index.close()
        self.assertEqual([m.key for m in index.query([0], 5)], [None, None, None])

    def test_threads_share_an_index_and_close_it_while_others_query(self):
        path = self.dir / "a.vtrx"
        rng = random.Random(8)
        masks = random_masks(rng, 20000, 12)
        vantrel.write_index(path, masks, keys=[f"key-{i}-" + "y" * 30 for i in range(20000)])
        index = vantrel.Index(path)
        expected = {k: python_query(index, [0, 3, 7], k) for k in (10, 700)}
        failures, start = [], threading.Barrier(9)

        def work(k):
            start.wait()
            for _ in range(200):
                got = index.query([0, 3, 7], k)
                # A query after close() answers without keys.
                if got != expected[k] and [m[:2] for m in got] != [m[:2] for m in expected[k]]:
                    failures.append((k, got[:2]))

        threads = [threading.Thread(target=work, args=(10 if i % 2 else 700,)) for i in range(8)]
        for t in threads:
            t.start()
        start.wait()
        index.close()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


@unittest.skipUnless(IN_USE, "the package runs without its compiled half")
@unittest.skipUnless(TOOL, "VANTREL_TOOL names the tool that makes shard sets")
class Sets(FolderTest):
    def make(self, name, *args):
        subprocess.run([TOOL, "create", str(self.dir / name), *args, "-q"], check=True)
        return self.dir / name

    def test_a_set_answers_as_the_python_path_and_the_one_file(self):
        args = ["--random", "40000", "--density", "0.3", "--seed", "4"]
        one = self.make("one.vtrx", *args)
        sharded = self.make("set.vtrx", *args, "--shards", "7")
        # Early stops in the first shard, in a few and in none; k past a shard's records.
        queries = [([0], 10), ([0, 1], 100), ([0, 1, 2, 3], 200), (list(range(20)), 10),
                   ([5, 9], 9000), ([1, 2, 3], 40000)]
        with vantrel.Index(one) as single:
            for threads in (1, 3, None):
                with vantrel.Index(sharded, threads=threads) as shard_set:
                    self.assertIsNotNone(shard_set._native_set())
                    for tags, k in queries:
                        with self.subTest(threads=threads, tags=tags, k=k):
                            got = shard_set.query(tags, k)
                            self.assertEqual(got, _shards.SetIndex.query(shard_set, tags, k))
                            self.assertEqual(got, single.query(tags, k))

    def test_keys_of_every_shard_and_threads_at_once(self):
        words = self.dir / "words.tsv"
        rng = random.Random(11)
        lines = [f"pkg-{i}-{'z' * rng.randint(0, 50)}\t" +
                 ",".join(str(t) for t in rng.sample(range(10), 3)) for i in range(5000)]
        words.write_text("\n".join(lines) + "\n", encoding="utf-8")
        sharded = self.make("set.vtrx", "--from", str(words), "--key-format", "text",
                            "--shards", "4")
        with vantrel.Index(sharded) as shard_set:
            expected = _shards.SetIndex.query(shard_set, [1, 4], 300)
            self.assertEqual(expected[0].key, lines[expected[0].ordinal].split("\t")[0])
            failures, start = [], threading.Barrier(6)

            def work():
                start.wait()
                for _ in range(100):
                    got = shard_set.query([1, 4], 300)
                    if got != expected:
                        failures.append(got[:2])

            threads = [threading.Thread(target=work) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])

    def test_a_forked_child_queries_a_set_its_parent_queried(self):
        # The parent's lanes do not exist in the child: the child's first query makes its own.
        sharded = self.make("set.vtrx", "--random", "20000", "--seed", "2", "--shards", "4")
        script = f"""
import faulthandler, os, signal, vantrel
faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
signal.alarm({2 * CHILD_SECONDS})
index = vantrel.Index({str(sharded)!r})
expected = index.query([0, 1], 500)
pid = os.fork()
if pid == 0:
    signal.alarm({CHILD_SECONDS})
    os._exit(0 if index.query([0, 1], 500) == expected else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), index.query([0, 1], 500) == expected)
"""
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=4 * CHILD_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["0", "True"], result.stderr)


class Choice(unittest.TestCase):
    def test_off_means_the_python_path_alone(self):
        if NATIVE == "off":
            self.assertIsNone(vantrel.native_path)
            self.assertIsNone(vantrel._native)
        elif NATIVE:
            self.assertEqual(vantrel.native_path, NATIVE)

    def test_a_named_module_that_cannot_load_is_an_error(self):
        script = "import vantrel; vantrel.cache_hits()"
        env = dict(os.environ, VANTREL_NATIVE=os.path.join(os.path.dirname(__file__), "nope.so"))
        result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                                text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot load VANTREL_NATIVE=", result.stderr)


if __name__ == "__main__":
    unittest.main()
