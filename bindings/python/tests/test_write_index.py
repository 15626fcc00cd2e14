"""write_index against the tool's writer and the library's answers (VANTREL_TOOL names the
`vantrel` program; CTest sets it)."""

import json
import os
import pathlib
import random
import struct
import subprocess
import sys
import tracemalloc
import unittest
import warnings
from array import array
from unittest import mock

import vantrel
import vantrel._writer
from support import FolderTest, oracle

try:
    import numpy
except ImportError:  # the binding works without it; its own cases are skipped
    numpy = None


def masked(data):
    """An index file's bytes but its file id (header bytes 8-15), which is new each time."""
    return data[:8] + bytes(8) + data[16:]


def tags_of(mask):
    return [tag for tag in range(64) if mask >> tag & 1]


def random_masks(seed, count, density):
    rng = random.Random(seed)
    return [sum(1 << t for t in range(64) if rng.random() < density) for _ in range(count)]


class WriterTest(FolderTest):
    def folder(self):
        return sorted(p.name for p in self.dir.iterdir())


class SameBytesAsTheTool(WriterTest):
    def tool_file(self, name, lines):
        tool = os.environ.get("VANTREL_TOOL")
        self.assertTrue(tool, "VANTREL_TOOL must name the vantrel program")
        text = self.dir / (name + ".txt")
        text.write_text("".join(line + "\n" for line in lines))
        out = self.dir / (name + ".tool.vtrx")
        subprocess.run(
            [tool, "create", str(out), "--from", str(text), "--quiet"], check=True, timeout=120
        )
        return out.read_bytes()

    def test_every_form_of_the_same_records_writes_the_tools_bytes(self):
        many = random_masks(7, 150_000, 0.05)  # more than two chunks, not a whole number
        cases = {
            "annotated example": [0x5, 1 << 63],
            "one record, no tags": [0],
            "every tag": [2**64 - 1, 0, 1],
            "many": many,
        }
        for name, masks in cases.items():
            expected = self.tool_file(name, [",".join(map(str, tags_of(m))) for m in masks])
            forms = {
                "masks": masks,
                "tag lists": [tags_of(m) for m in masks],
                "tag tuples from a generator": (tuple(tags_of(m)) for m in masks),
                "tags repeated, as sets, as generators": [
                    (t for t in tags_of(m) + tags_of(m)) if i % 2 else set(tags_of(m))
                    for i, m in enumerate(masks)
                ],
            }
            for form, records in forms.items():
                with self.subTest(case=name, form=form):
                    path = self.dir / f"{name}.vtrx"
                    count = vantrel.write_index(path, records, overwrite=True)
                    self.assertEqual(count, len(masks))
                    self.assertEqual(masked(path.read_bytes()), masked(expected))
            self.assertEqual(len(self.folder()), 3 * (list(cases).index(name) + 1))

    def test_keys_fill_each_records_first_sixteen_bytes(self):
        masks = random_masks(3, 70_000, 0.1)
        keys = [i.to_bytes(16, "little") for i in range(len(masks))]
        expected = bytearray(
            self.tool_file("keyed", [",".join(map(str, tags_of(m))) for m in masks])
        )
        for i, key in enumerate(keys):
            expected[32 + 24 * i : 48 + 24 * i] = key
        for form, given in {
            "bytes": keys,
            "bytearrays and memoryviews": [
                bytearray(k) if i % 2 else memoryview(k) for i, k in enumerate(keys)
            ],
            "a generator": (k for k in keys),
        }.items():
            with self.subTest(form=form):
                path = self.dir / "keyed.vtrx"
                vantrel.write_index(path, masks, keys=given, overwrite=True)
                self.assertEqual(masked(path.read_bytes()), masked(expected))

    def test_an_index_reads_the_names_and_keys_create_wrote(self):
        tool = os.environ.get("VANTREL_TOOL")
        text = self.dir / "in.txt"
        text.write_text("pkg-a\tweb,日本語\npkg-b\tgames\n\tweb\n", encoding="utf-8")
        out = self.dir / "made.vtrx"
        subprocess.run(
            [
                tool,
                "create",
                str(out),
                "--from",
                str(text),
                "--tag-names",
                "--key-format",
                "text",
                "--quiet",
            ],
            check=True,
            timeout=120,
        )
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            index = vantrel.Index(out)
        self.assertEqual((index.tag_names, index.key_format), (["web", "日本語", "games"], "text"))
        self.assertEqual(index.query(["web"], 5), [(0, 1, "pkg-a"), (2, 1, "")])


class AnswersLikeTheOracle(WriterTest):
    def test_files_it_writes_load_and_answer_every_query_exactly(self):
        files = [
            ("one", [0x5]),
            ("sparse", random_masks(1, 3000, 0.02)),
            ("dense", random_masks(2, 3000, 0.5)),
            ("a chunk and one", random_masks(4, 65537, 0.1)),
        ]
        queries = [0x1, 0x5, 0xF0F0, 1 << 63, 2**64 - 1, 0x123456789ABCDEF]
        for name, masks in files:
            path = self.dir / f"{name}.vtrx"
            vantrel.write_index(path, masks)
            self.assertEqual(vantrel.warm(path), len(masks))
            for query in queries:
                for k in (1, 3, 100, len(masks)):
                    with self.subTest(file=name, query=hex(query), k=k):
                        vantrel.clear_cache()
                        expected, scanned = oracle(masks, query, k)
                        self.assertEqual(vantrel.top_tags(path, query, k), expected)
                        self.assertEqual(vantrel.records_scanned(), scanned)


class Refusals(WriterTest):
    def test_bad_records_and_keys_are_named_and_leave_nothing_behind(self):
        key = bytes(16)
        names65 = [[f"t{i}"] for i in range(65)]
        cases = [
            # (records, options, exception, what the message says)
            ([[1], [2], [3], [64]], {}, ValueError, "record 3: tag 64 is not in 0-63"),
            ([[1], [-1]], {}, ValueError, "record 1: tag -1 is not in 0-63"),
            ([1, 2**64], {}, ValueError, "record 1: mask 18446744073709551616 does not fit"),
            ([5, -1], {}, ValueError, "record 1: mask -1 does not fit"),
            ([[0]] * 70_000 + [[99]], {}, ValueError, "record 70000: tag 99"),
            ([], {}, ValueError, "no records"),
            (iter(()), {}, ValueError, "no records"),
            ([1, [2]], {}, TypeError, "record 1: a list of tags, but the records before"),
            ([[1], 2], {}, TypeError, "record 1: a mask, but the records before"),
            ([[1], "12"], {}, TypeError, "record 1: expected an iterable of tag names or numbers"),
            (b"\x01\x02", {}, TypeError, "not bytes (masks in a buffer: 64-bit integers)"),
            ([True], {}, TypeError, "record 0: expected an iterable"),
            ([1, True], {}, TypeError, "record 1: a mask must be an int, not bool"),
            ([[1], [2.0]], {}, TypeError, "record 1: a tag must be a name (str) or a number"),
            ([[1], [False]], {}, TypeError, "record 1: a tag must be a name (str) or a number"),
            # Names: one form per file, names the tool could read back, 64 bits.
            ([[], ["a"], [1]], {}, TypeError, "record 2: tag number 1, but the records before"),
            ([[1], ["a"]], {}, TypeError, "record 1: tag name 'a', but the records before"),
            ([["a"], ["b,c"]], {}, ValueError, "record 1: the tag name 'b,c' holds a comma"),
            ([["a"], [""]], {}, ValueError, "record 1: a tag name is empty"),
            ([["a"], [" b"]], {}, ValueError, "record 1: the tag name ' b' begins or ends"),
            ([["a"], ["\udc80"]], {}, ValueError, "record 1: the tag name '\\udc80' is not valid"),
            (names65, {}, ValueError, "record 64: 't64' would be the 65th tag name"),
            (
                [["web"], ["wbe"]],
                {"tag_names": ["web", "games"]},
                ValueError,
                "record 1: 'wbe' is not in tag_names (closest: web, games)",
            ),
            ([["a"]], {"tag_names": ["a", "a"]}, ValueError, "tag_names[1]: 'a' is already"),
            ([["a"]], {"tag_names": "ab"}, TypeError, "tag_names must be a list of names"),
            ([["a"]], {"most_common": 65}, ValueError, "most_common = 65 is not in 1 to 64"),
            ([["a"]], {"most_common": 0}, ValueError, "most_common = 0 is not in 1 to 64"),
            ([["a"]], {"most_common": 2, "tag_names": ["a"]}, ValueError, "not both"),
            ([["a"]], {"other_tags": "ignore"}, ValueError, "give tag_names too"),
            ([["a"]], {"tag_names": ["a"], "other_tags": "drop"}, ValueError, "neither 'error'"),
            (
                [["a"], [3]],
                {"most_common": 2},
                TypeError,
                "record 1: most_common= counts tag names",
            ),
            # Keys: one per record, each fitting its format.
            (
                [1, 2, 3],
                {"keys": [key, key[:15], b""]},
                ValueError,
                "record 2: a hex key of 0 bytes",
            ),
            (
                [1, 2, 3],
                {"keys": [key, key, "x"], "key_format": "hex"},
                ValueError,
                "record 2: the key 'x' is not 2 to 32 hex digits",
            ),
            (
                [1, 2],
                {"keys": [1, 2**64]},
                ValueError,
                "record 1: the key 18446744073709551616 is",
            ),
            ([1, 2], {"keys": [1, -1]}, ValueError, "record 1: the key -1 is not a whole number"),
            ([1, 2], {"keys": [1, "x"]}, ValueError, "record 1: the key 'x' is not a whole number"),
            ([1, 2], {"keys": [1, 2.5]}, TypeError, "record 1: a u64 key must be an int"),
            ([1, 2], {"keys": ["a", 5]}, TypeError, "record 1: a text key must be bytes, not int"),
            (
                [1, 2],
                {"keys": ["a", b"\xff"]},
                ValueError,
                "record 1: the key b'\\xff' is not valid",
            ),
            ([1, 2], {"keys": ["a", "\ud800"]}, ValueError, "record 1: the key '\\ud800' is not"),
            (
                [1, 2],
                {"keys": [key, "1-2"], "key_format": "uuid"},
                ValueError,
                "record 1: the key '1-2' is not a UUID",
            ),
            ([1, 2], {"keys": [1.5, 2.5]}, TypeError, "record 0: a key must be a str, bytes"),
            (
                [1],
                {"keys": [key], "key_format": "base64"},
                ValueError,
                "key_format 'base64' is none",
            ),
            ([1, 2, 3], {"keys": [key, key]}, ValueError, "record 2: no key for it"),
            ([1, 2, 3], {"keys": "abc"}, TypeError, "keys must be an iterable of keys"),
            ([1, 2], {"keys": [key] * 3}, ValueError, "more keys than the 2 records"),
            (
                [[1]],
                {"tag_names": ["x" * 600_000, "y" * 600_000]},
                ValueError,
                "the sidecar would be 1200",
            ),
        ]
        for records, options, exception, message in cases:
            with self.subTest(message=message), self.assertRaises(exception) as caught:
                vantrel.write_index(self.dir / "bad.vtrx", records, **options)
            self.assertIn(message, str(caught.exception))
            self.assertEqual(self.folder(), [])

    def test_more_records_than_a_file_holds_is_named(self):
        with mock.patch.object(vantrel._writer, "_MAX_RECORDS", 3):
            with self.assertRaises(ValueError) as caught:
                vantrel.write_index(self.dir / "big.vtrx", [1, 2, 3, 4])
            self.assertIn("record 3: an index file holds at most 3 records", str(caught.exception))
            self.assertEqual(vantrel.write_index(self.dir / "three.vtrx", [1, 2, 3]), 3)
        self.assertEqual(self.folder(), ["three.vtrx"])


class NamesKeysAndSidecar(WriterTest):
    def test_sidecar_and_key_table_as_the_formats_lay_them_out(self):
        path = self.dir / "a.vtrx"
        keys = ["pkg-a", "", "ñandú-日本-" * 3]
        vantrel.write_index(path, [["web", "日本語"], [], ["web"]], keys=keys)
        self.assertEqual(self.folder(), ["a.vtrx", "a.vtrx.keys", "a.vtrx.meta.json"])
        index = path.read_bytes()
        (file_id,) = struct.unpack_from("<Q", index, 8)
        self.assertNotEqual(file_id, 0)
        self.assertEqual(
            (self.dir / "a.vtrx.meta.json").read_bytes(),
            (
                '{"format":"vantrel-meta","version":2,"file_id":"%016x","record_count":3,'
                '"tags":["web","日本語"],"key_format":"text","key_table":"a.vtrx.keys"}\n' % file_id
            ).encode("utf-8"),
        )
        raw = [k.encode("utf-8") for k in keys]
        table = (self.dir / "a.vtrx.keys").read_bytes()
        self.assertEqual(table, b"VTRK" + struct.pack("<IQQ8x", 1, file_id, 3) + b"".join(raw))
        offsets = [32, 32 + len(raw[0]), 32 + len(raw[0]) + len(raw[1])]
        records = [struct.unpack_from("<QQQ", index, 32 + 24 * i) for i in range(3)]
        self.assertEqual(
            records, [(offsets[0], 5, 0b11), (offsets[1], 0, 0), (offsets[2], len(raw[2]), 0b1)]
        )

    def test_bits_by_first_appearance_fixed_or_the_most_common(self):
        records = [["b", "a"], ["c"], ["a", "c", "a"], ["d", "c"], []]
        cases = [
            ({}, ["b", "a", "c", "d"], [0b11, 0b100, 0b110, 0b1100, 0]),
            (
                {"tag_names": ["d", "c", "b", "a", "z"]},
                ["d", "c", "b", "a", "z"],
                [0b1100, 0b10, 0b1010, 0b11, 0],
            ),
            # c is in 3 records, a in 2, b and d in 1 each: b came first.
            ({"most_common": 3}, ["c", "a", "b"], [0b110, 0b1, 0b11, 0b1, 0]),
            ({"tag_names": ["a", "d"], "other_tags": "ignore"}, ["a", "d"], [0b1, 0, 0b1, 0b10, 0]),
            ({"most_common": 64}, ["c", "a", "b", "d"], [0b110, 0b1, 0b11, 0b1001, 0]),
        ]
        for options, names, masks in cases:
            with self.subTest(options=options):
                path = self.dir / "a.vtrx"
                vantrel.write_index(path, iter(records), overwrite=True, **options)
                meta = json.loads((self.dir / "a.vtrx.meta.json").read_text(encoding="utf-8"))
                self.assertEqual(
                    (meta["tags"], meta["key_format"], meta["key_table"]), (names, None, None)
                )
                data = path.read_bytes()
                self.assertEqual(
                    [struct.unpack_from("<Q", data, 48 + 24 * i)[0] for i in range(5)], masks
                )
        vantrel.write_index(self.dir / "tie.vtrx", [["y", "x", "y"], ["x", "y"]], most_common=1)
        self.assertEqual(vantrel.Index(self.dir / "tie.vtrx").tag_names, ["y"])
        # Sixty-four names and more: the most common 64 keep a bit.
        many = [[f"t{i}", "common"] for i in range(100)]
        vantrel.write_index(self.dir / "many.vtrx", many, most_common=64)
        index = vantrel.Index(self.dir / "many.vtrx")
        self.assertEqual(index.tag_names, ["common"] + [f"t{i}" for i in range(63)])
        self.assertEqual(len(index.query("common", 200)), 100)
        self.assertEqual(index.query("t62", 5), [(62, 1, None)])
        with self.assertRaises(vantrel.UnknownTagError):
            index.query("t63", 5)

    def test_numbers_or_masks_with_tag_names_are_named(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [0b1, 0b10], tag_names=["x", "y"])
        self.assertEqual(vantrel.Index(path).query("y", 5), [(1, 1, None)])

    def test_a_file_written_again_keeps_no_company_of_the_old_one(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [["a"]], keys=["k"])
        vantrel.write_index(path, [1, 2], keys=[5, 6], overwrite=True)
        self.assertEqual(self.folder(), ["a.vtrx", "a.vtrx.meta.json"])
        self.assertEqual(vantrel.Index(path).query(0b10, 5), [(1, 1, 6)])
        vantrel.write_index(path, [3], overwrite=True)
        self.assertEqual(self.folder(), ["a.vtrx"])

    def test_buffers_of_masks_write_what_a_list_writes(self):
        masks = random_masks(5, 150_001, 0.3) + [2**64 - 1, 0, 1 << 63]
        path = self.dir / "list.vtrx"
        vantrel.write_index(path, masks, keys=range(len(masks)))
        expected = masked(path.read_bytes())
        forms = {
            "array('Q')": array("Q", masks),
            "memoryview": memoryview(array("Q", masks)),
            "signed array('q')": array("q", [m - (1 << 64) if m >> 63 else m for m in masks]),
            "strided memoryview": memoryview(array("Q", [v for m in masks for v in (m, 7)]))[::2],
        }
        if numpy is not None:
            native = numpy.array(masks, dtype=numpy.uint64)
            forms.update(
                {
                    "numpy uint64": native,
                    "numpy int64": native.view(numpy.int64),
                    "numpy big-endian": native.astype(">u8"),
                    "numpy strided": numpy.repeat(native, 2)[::2],
                    "numpy scalars in a list": list(native),
                }
            )
        # Buffers go through NumPy's copy once NumPy is imported, else through arrays.
        for hidden in (False, True):
            for form, records in forms.items():
                if hidden and "numpy" in form:
                    continue
                with self.subTest(form=form, numpy_hidden=hidden), mock.patch.dict(
                    sys.modules, {"numpy": None} if hidden else {}
                ):
                    out = self.dir / "buffer.vtrx"
                    keys = range(len(masks))
                    if numpy is not None and not hidden:
                        keys = numpy.arange(len(masks), dtype=numpy.uint64)
                    self.assertEqual(
                        vantrel.write_index(out, records, keys=keys, overwrite=True), len(masks)
                    )
                    self.assertEqual(masked(out.read_bytes()), expected)
        if numpy is not None:
            small = numpy.array([1, 2**31], dtype=numpy.uint32)
            vantrel.write_index(self.dir / "u32.vtrx", small)
            self.assertEqual(vantrel.top_tags(self.dir / "u32.vtrx", 2**31, 5), [(1, 1)])
            bad = [
                (numpy.array([1, -2], dtype=numpy.int32), ValueError, "record 1: mask -2"),
                (numpy.zeros((2, 2), dtype=numpy.uint64), TypeError, "must be 1-D"),
                (numpy.array([1.0]), TypeError, "must be integers, not float64"),
                (numpy.array([], dtype=numpy.uint64), ValueError, "no records"),
            ]
            for records, exception, message in bad:
                with self.subTest(bad=message), self.assertRaises(exception) as caught:
                    vantrel.write_index(self.dir / "bad.vtrx", records)
                self.assertIn(message, str(caught.exception))
        for records, message in (
            (array("I", [1]), "format 'I' of 4 bytes"),
            (memoryview(b"12345678").cast("d"), "format 'd'"),
        ):
            with self.subTest(bad=message), self.assertRaises(TypeError) as caught:
                vantrel.write_index(self.dir / "bad.vtrx", records)
            self.assertIn(message, str(caught.exception))


class Placement(WriterTest):
    def test_an_existing_file_is_replaced_only_when_asked(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1])
        with self.assertRaises(FileExistsError):
            vantrel.write_index(path, [2, 2])
        self.assertEqual(vantrel.warm(path), 1)
        vantrel.clear_cache()
        vantrel.write_index(path, [2, 2], overwrite=True)
        self.assertEqual(vantrel.warm(path), 2)
        with self.assertRaises(IsADirectoryError):
            vantrel.write_index(self.dir, [1], overwrite=True)
        with self.assertRaises(FileNotFoundError) as caught:
            vantrel.write_index(self.dir / "none" / "a.vtrx", [1])
        self.assertIn("no such folder", str(caught.exception))
        self.assertEqual(self.folder(), ["a.vtrx"])

    def test_a_failure_after_the_index_is_in_place_still_clears_the_cache(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1, 1])
        self.assertEqual(vantrel.warm(path), 2)
        real_place = vantrel._writer._place

        def place(temporary, final, overwrite):
            if final.endswith(".meta.json"):
                raise OSError(28, "No space left on device", final)
            real_place(temporary, final, overwrite)

        with mock.patch.object(vantrel._writer, "_place", place):
            with self.assertRaises(OSError):
                vantrel.write_index(path, [["x"]] * 3, overwrite=True)
        self.assertEqual(vantrel.warm(path), 3)  # the new file, not the cached one
        self.assertEqual(self.folder(), ["a.vtrx"])  # no temporary file left

    def test_path_forms(self):
        for i, form in enumerate((str, pathlib.Path, os.fsencode)):
            with self.subTest(form=form.__name__):
                path = form(self.dir / f"f{i}.vtrx")
                vantrel.write_index(path, [3])
                self.assertEqual(vantrel.warm(path), 1)

    def test_the_file_appears_whole_and_its_count_last(self):
        # Seen from inside the input, half-way: the final name is still free, and the file
        # being written holds a header of zeros, which never loads.
        path = self.dir / "a.vtrx"
        seen = {}

        def records():
            for i in range(200_000):
                if i == 150_000:
                    (temporary,) = self.folder()
                    seen["temporary"] = temporary
                    seen["header"] = (self.dir / temporary).read_bytes()[:32]
                    seen["final exists"] = path.exists()
                yield i

        vantrel.write_index(path, records())
        self.assertRegex(seen["temporary"], rf"^\.vantrel-tmp-{os.getpid()}-[0-9a-f]{{16}}$")
        self.assertEqual(seen["header"], bytes(32))
        self.assertFalse(seen["final exists"])
        self.assertEqual(self.folder(), ["a.vtrx"])
        self.assertEqual(vantrel.warm(path), 200_000)

    def test_the_file_and_then_its_folder_are_synced_and_any_name_works(self):
        # A 255-byte name, the longest a folder takes here: the temporary name's length
        # does not depend on it.
        path = self.dir / ("n" * 255)
        synced = []
        real_fsync = os.fsync

        def fsync(fd):
            synced.append(os.path.exists(path))
            real_fsync(fd)

        with mock.patch("os.fsync", fsync):
            vantrel.write_index(path, [1, 2])
        # The file before its rename, the folder after it (on Linux).
        self.assertEqual(synced, [False, True] if sys.platform.startswith("linux") else [False])
        self.assertEqual(self.folder(), ["n" * 255])
        self.assertEqual(path.stat().st_size, 32 + 2 * 24)

    def test_an_input_that_fails_leaves_the_old_file_and_no_other(self):
        path = self.dir / "a.vtrx"
        vantrel.write_index(path, [1, 1])
        before = path.read_bytes()

        def records():
            yield from range(100_000)
            raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            vantrel.write_index(path, records(), overwrite=True)
        self.assertEqual(path.read_bytes(), before)
        self.assertEqual(self.folder(), ["a.vtrx"])

    def test_a_name_of_255_bytes_is_written_and_its_sidecar_refused_up_front(self):
        path = self.dir / ("n" * 250 + ".vtrx")
        vantrel.write_index(path, [5])
        self.assertEqual(self.folder(), [path.name])
        self.assertEqual(struct.unpack_from("<Q", path.read_bytes(), 48)[0], 5)
        with self.assertRaises(OSError) as caught:
            vantrel.write_index(path, [["a"]], overwrite=True)
        self.assertIn("the sidecar's name would be 265 bytes", str(caught.exception))
        self.assertEqual(self.folder(), [path.name])

    def test_a_generator_streams_in_constant_memory(self):
        # 1 million records held at once would take 24 MB as bytes and 100 MB as tuples;
        # a chunk of them takes about 10 MB in all, whatever the length.
        tracemalloc.start()
        try:
            count = vantrel.write_index(self.dir / "a.vtrx", ((i % 64,) for i in range(1_000_000)))
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertEqual(count, 1_000_000)
        self.assertLess(peak, 16 << 20)


if __name__ == "__main__":
    unittest.main()
