"""vantrel.Index: names and keys from the files that belong to the index, queries in the
user's terms, and what happens when those files do not belong or the index is replaced."""

import json
import os
import struct
import threading
import uuid
import warnings

import vantrel
from support import FolderTest, index_bytes, oracle

try:
    import numpy
except ImportError:  # the binding works without it; its own cases are skipped
    numpy = None

NAMES = ["role::program", "web", "devel::lang:python", "日本語"]  # by first appearance
RECORDS = [
    ["role::program", "web"],
    ["devel::lang:python"],
    [],
    ["role::program", "devel::lang:python", "web"],
    ["日本語", "web"],
]
KEYS = ["", "k", "x" * 16, "long key of the second kind " * 20, "ñandú-日本"]


class IndexTest(FolderTest):
    def opened(self, path):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a file that belongs gives no warning
            return vantrel.Index(path)


class NamesAndKeys(IndexTest):
    def test_names_and_text_keys_of_any_length_read_back(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, RECORDS, keys=KEYS)
        index = self.opened(path)
        self.assertEqual(
            (index.record_count, index.tag_names, index.key_format), (5, NAMES, "text")
        )
        self.assertEqual([index.key(i) for i in range(5)], KEYS)
        self.assertEqual(
            index.query(["role::program", "web"], 10),
            [(0, 2, ""), (3, 2, KEYS[3]), (4, 1, KEYS[4])],
        )
        best = index.query("web", 1)[0]
        self.assertIsInstance(best, vantrel.Match)
        self.assertEqual((best.ordinal, best.score, best.key), (0, 1, ""))
        for bad in (-1, 5):
            with self.subTest(ordinal=bad), self.assertRaises(IndexError):
                index.key(bad)

    def test_names_numbers_and_masks_ask_for_the_same_tags(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, RECORDS)
        index = self.opened(path)
        self.assertIsNone(index.key_format)
        expected = index.query([0, 1], 10)
        self.assertEqual(expected, [(0, 2, None), (3, 2, None), (4, 1, None)])
        forms = [["role::program", "web"], ("web", 0), {"role::program", 1}, ["0", "1"], 0b11]
        if numpy is not None:
            forms += [numpy.array([0, 1]), numpy.uint64(0b11), [numpy.int8(0), "web"]]
        for tags in forms:
            with self.subTest(tags=tags):
                self.assertEqual(index.query(tags, 10), expected)
                self.assertEqual(vantrel.top_tags(path, tags, 10), [m[:2] for m in expected])
        self.assertEqual(index.mask(["web", 3]), 0b1010)
        if numpy is not None:  # NumPy integers wherever an int goes
            self.assertEqual(index.query(0b11, numpy.int32(2)), expected[:2])
            self.assertEqual(index.key(numpy.uint8(1)), None)

    def test_a_name_wins_over_the_number_it_spells(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [["1"], ["7", "1"]])  # "1" is bit 0, "7" bit 1
        index = self.opened(path)
        self.assertEqual(index.query(["7"], 5), [(1, 1, None)])
        self.assertEqual(index.query([7], 5), [])
        self.assertEqual(index.query(["12"], 5), [])  # no name: tag number 12

    def test_every_key_format_reads_back_as_its_python_type(self):
        cases = [
            ("u64", [0, 2**64 - 1, 12345], [0, 2**64 - 1, 12345]),
            ("u64", ["0", "18446744073709551615", "7"], [0, 2**64 - 1, 7]),
            (
                "uuid",
                [uuid.UUID(int=1), str(uuid.UUID(int=2**128 - 1)), uuid.UUID(int=3).bytes],
                [uuid.UUID(int=1), uuid.UUID(int=2**128 - 1), uuid.UUID(int=3)],
            ),
            (
                "hex",
                [b"\x01", "0xABCD", bytes(range(16))],
                [b"\x01" + bytes(15), b"\xab\xcd" + bytes(14), bytes(range(16))],
            ),
            ("text", [b"caf\xc3\xa9", "", "a" * 17], ["café", "", "a" * 17]),
        ]
        if numpy is not None:
            cases.append(
                ("u64", numpy.array([5, 6, 2**64 - 1], dtype=numpy.uint64), [5, 6, 2**64 - 1])
            )
        for key_format, keys, expected in cases:
            with self.subTest(key_format=key_format, keys=keys):
                path = self.dir / "k.vtrx"
                vantrel.write_index(
                    path, [1, 1, 1], keys=keys, key_format=key_format, overwrite=True
                )
                index = self.opened(path)
                self.assertEqual(index.key_format, key_format)
                self.assertEqual([m.key for m in index.query(1, 3)], expected)
                self.assertEqual(
                    [type(index.key(i)) for i in range(3)], [type(e) for e in expected]
                )

    def test_unknown_names_name_the_closest(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, RECORDS)
        index = self.opened(path)
        for call in (lambda t: index.query(t, 5), lambda t: vantrel.top_tags(path, t, 5)):
            with self.assertRaises(vantrel.UnknownTagError) as caught:
                call(["web", "role::progam"])
            error = caught.exception
            self.assertIsInstance(error, ValueError)
            self.assertEqual((error.name, error.closest[0]), ("role::progam", "role::program"))
            self.assertIn(
                "'role::progam' is no tag name of this file and no tag number; "
                "the closest names: role::program, ",
                str(error),
            )
        numbers = self.dir / "n.vtrx"
        vantrel.write_index(numbers, [[1]])
        with self.assertRaises(vantrel.UnknownTagError) as caught:
            vantrel.Index(numbers).query("web", 5)
        self.assertIn("the file has no tag names", str(caught.exception))

    def test_arrays_answer_as_the_list_does(self):
        masks = [i % 7 for i in range(70_000)]
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, masks)
        index = self.opened(path)
        for k in (1, 10, 2**32 - 1):
            with self.subTest(k=k):
                expected, _ = oracle(masks, 0b11, k)
                ordinals, scores = index.query_arrays([0, 1], k)
                self.assertEqual((ordinals.typecode, scores.typecode), ("I", "I"))
                self.assertEqual(list(zip(ordinals, scores)), expected)
                self.assertEqual([m[:2] for m in index.query([0, 1], k)], expected)
                if numpy is not None:
                    ordinals, scores = index.query_arrays([0, 1], k, numpy=True)
                    self.assertEqual(ordinals.dtype, numpy.uint32)
                    self.assertEqual(list(zip(ordinals.tolist(), scores.tolist())), expected)

    def test_threads_share_an_index(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(
            path, [[i % 5, 5 + i % 3] for i in range(5000)], keys=[f"key-{i}" for i in range(5000)]
        )
        index = self.opened(path)
        expected = {k: index.query([0, 5], k) for k in (3, 40)}
        errors = []

        def run(k):
            try:
                for _ in range(50):
                    if index.query([0, 5], k) != expected[k]:
                        errors.append(k)
            except Exception as error:  # reported below, not lost in the thread
                errors.append(error)

        threads = [threading.Thread(target=run, args=(k,)) for k in (3, 40, 3, 40)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])


class Replaced(IndexTest):
    def test_a_file_write_index_replaces_is_read_anew(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [["a"], ["b"]], keys=["old-0", "old-1"])
        index = self.opened(path)
        self.assertEqual(vantrel.warm(path), 2)
        vantrel.write_index(
            path, [["c"], ["b"], ["b", "c"]], keys=["n0", "n1", "n2"], overwrite=True
        )
        self.assertEqual(vantrel.warm(path), 3)  # not the cached file of 2 records
        self.assertEqual((index.record_count, index.tag_names), (3, ["c", "b"]))
        self.assertEqual(index.query("b", 5), [(1, 1, "n1"), (2, 1, "n2")])
        self.assertEqual(vantrel.top_tags(path, "c", 5), [(0, 1), (2, 1)])

    def test_a_file_another_program_replaced_is_named_until_the_cache_lets_go(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [["a"], ["a"]])
        vantrel.warm(path)
        other = self.dir / "other.vtrx"
        other.write_bytes(index_bytes([2, 2, 2]))
        os.replace(other, path)  # by another program: this process's cache does not know
        os.unlink(str(path) + ".meta.json")
        with self.assertRaises(vantrel.IndexUnavailableError) as caught:
            vantrel.Index(path)
        self.assertIn(
            "the library's cache holds an older file of this name (2 records, and "
            "the file now holds 3): clear_cache() lets go of it",
            str(caught.exception),
        )
        vantrel.clear_cache()
        self.assertEqual(
            self.opened(path).query([1], 5), [(0, 1, None), (1, 1, None), (2, 1, None)]
        )


class Pairing(IndexTest):
    """A sidecar or key table that does not belong is a warning, and never lends its
    names or keys to another file."""

    def written(self, name, **options):
        path = self.dir / name
        vantrel.write_index(path, [["a", "b"], ["b"]], keys=["k0", "k1"], **options)
        return path

    def test_files_that_do_not_belong_fall_back_to_numbers_and_no_keys(self):
        meta = lambda **members: json.dumps(members).encode()
        zero_id = index_bytes([3, 2])[:8] + bytes(8) + index_bytes([3, 2])[16:]
        cases = [
            # (what the folder holds besides x.vtrx, its bytes, the warning, names, keys)
            ("another file's sidecar", "sidecar of y", None, "belongs to file id", None, None),
            (
                "another file's key table",
                "keys of y",
                None,
                "does not belong (it belongs to file id",
                ["a", "b"],
                None,
            ),
            ("no key table", "no keys", None, "cannot be read", ["a", "b"], None),
            (
                "a key table cut short",
                "keys",
                b"VTRK\x01\x00",
                "shorter than its 32-byte header",
                ["a", "b"],
                None,
            ),
            (
                "a key table of another count",
                "keys",
                lambda p: p.read_bytes()[:16] + struct.pack("<Q", 3) + p.read_bytes()[24:],
                "it holds keys of 3 records, and the index holds 2",
                ["a", "b"],
                None,
            ),
            ("not JSON", "sidecar", b"{tags", "not JSON", None, None),
            ("not an object", "sidecar", b"[]", "not a JSON object", None, None),
            (
                "over the size limit",
                "sidecar",
                b" " * (1 << 20) + b"{}",
                "larger than 1048576",
                None,
                None,
            ),
            ("a folder", "sidecar folder", None, "it is a folder", None, None),
            (
                "an old sidecar beside a file with an id",
                "sidecar",
                meta(tags=["x", "y"]),
                "it names no file id",
                None,
                None,
            ),
            (
                "a count that differs",
                "sidecar",
                lambda p: p.read_bytes().replace(b'"record_count":2', b'"record_count":3'),
                "it describes 3 records, and the index holds 2",
                None,
                None,
            ),
            (
                "tags that cannot be names",
                "sidecar",
                lambda p: p.read_bytes().replace(b'["a","b"]', b'["a","a"]'),
                "names two bits 'a'",
                None,
                None,
            ),
        ]
        for what, part, content, warning, names, keys in cases:
            with self.subTest(what):
                self.setUp()
                path = self.written("x.vtrx")
                sidecar, table = self.dir / "x.vtrx.meta.json", self.dir / "x.vtrx.keys"
                if part in ("sidecar of y", "keys of y"):
                    other = self.written("y.vtrx")
                    source, target = (
                        (self.dir / "y.vtrx.meta.json", sidecar)
                        if part == "sidecar of y"
                        else (self.dir / "y.vtrx.keys", table)
                    )
                    target.write_bytes(source.read_bytes())
                    other.unlink()
                elif part == "no keys":
                    table.unlink()
                elif part == "sidecar folder":
                    sidecar.unlink()
                    sidecar.mkdir()
                else:
                    target = table if part == "keys" else sidecar
                    target.write_bytes(content(target) if callable(content) else content)
                with self.assertWarns(vantrel.SidecarWarning) as caught:
                    index = vantrel.Index(path)
                self.assertIn(warning, str(caught.warning))
                self.assertEqual((index.tag_names, index.key_format), (names, keys))
                self.assertEqual(index.query(0b10, 5), [(0, 1, None), (1, 1, None)])
                if names is None:
                    with self.assertRaises(vantrel.UnknownTagError), warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        vantrel.top_tags(path, "b", 5)
                index.close()
                self.tearDown()
        # A file without an id (written before ids) pairs with an old sidecar of its count.
        self.setUp()
        old = self.dir / "old.vtrx"
        old.write_bytes(zero_id)
        (self.dir / "old.vtrx.meta.json").write_bytes(
            meta(tags=["x", "y"], key_format="u64", record_count=2)
        )
        index = self.opened(old)
        self.assertEqual((index.tag_names, index.key_format, index.file_id), (["x", "y"], "u64", 0))
        self.assertEqual(
            index.query("y", 5), [(0, 1, 0xCCCCCCCCCCCCCCCC), (1, 1, 0xCCCCCCCCCCCCCCCC)]
        )
        (self.dir / "old.vtrx.meta.json").write_bytes(
            self.written("v2.vtrx").with_name("v2.vtrx.meta.json").read_bytes()
        )
        vantrel.clear_cache()
        with self.assertWarns(vantrel.SidecarWarning) as caught:
            vantrel.Index(old)
        self.assertIn("and the index has none", str(caught.warning))
