"""The Python writer and the build's own tool (the Windows one under Wine) write the same
files from the same input, byte for byte but for the file id, and the tool reads what the
Python writer wrote: names, and keys of every format and any length.

    python_writer_test.py TOOL_COMMAND...    (the words that start the tool)
"""
import json
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

import vantrel

TOOL = sys.argv[1:]


def without_file_id(name, data):
    """A file's bytes with its file id zeroed: header bytes 8-15 of an index file or a key
    table, the "file_id" member of a sidecar."""
    if name.endswith(".meta.json"):
        return re.sub(rb'"file_id":"[0-9a-f]{16}"', b'"file_id":"0000000000000000"', data)
    return data[:8] + bytes(8) + data[16:]


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-keys-ñ-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def tool(self, *args):
        run = subprocess.run(TOOL + [*args, "--json"], capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        answer = json.loads(run.stdout.decode("utf-8"))
        self.assertTrue(answer["ok"], answer)
        return answer

    def files(self, folder):
        return {p.name.split(".", 1)[1]: p.read_bytes() for p in sorted(folder.iterdir())}


class SameFilesAsCreate(ToolTest):
    def test_every_input_writes_the_files_create_writes(self):
        names = ["role::program", "devel::lang:python", "web", "日本語", "x"]
        long_keys = ["", "k", "a" * 16, "b" * 17, "ñandú-日本-" * 40]
        cases = [
            # (case, --from lines, create's options, write_index's records and options)
            ("numbers", ["0,2", "", "63"], [], [[0, 2], [], [63]], {}),
            (
                "names, text keys of any length",
                [f"{k}\t{','.join(names[i % 4:i % 4 + 2])}" for i, k in enumerate(long_keys)],
                ["--tag-names", "--key-format", "text"],
                [names[i % 4 : i % 4 + 2] for i in range(5)],
                {"keys": long_keys},
            ),
            (
                "u64 keys",
                ["0\t1", "18446744073709551615\t2,3"],
                ["--key-format", "u64"],
                [[1], [2, 3]],
                {"keys": [0, 2**64 - 1]},
            ),
            (
                "uuid keys",
                [f"{uuid.UUID(int=7)}\t5", f"{uuid.UUID(int=2**128 - 2)}\t"],
                ["--key-format", "uuid"],
                [[5], []],
                {"keys": [uuid.UUID(int=7), uuid.UUID(int=2**128 - 2)]},
            ),
            (
                "hex keys",
                ["00ff\t1", "0123456789abcdef0123456789abcdef\t1"],
                ["--key-format", "hex"],
                [[1], [1]],
                {"keys": [b"\x00\xff", bytes.fromhex("0123456789abcdef0123456789abcdef")]},
            ),
            (
                "a names file",
                ["web,x", "x"],
                ["--tag-names", "--tags-file", "NAMES"],
                [["web", "x"], ["x"]],
                {"tag_names": ["x", "web", "unused"]},
            ),
            (
                "a names file, the other names left out",
                ["web,zz", "yy", "x"],
                ["--tag-names", "--tags-file", "NAMES", "--other-tags", "ignore"],
                [["web", "zz"], ["yy"], ["x"]],
                {"tag_names": ["x", "web", "unused"], "other_tags": "ignore"},
            ),
            (
                "the most common names",
                ["a,b", "c,b", "c,d", "c", "e"],
                ["--tag-names", "--most-common", "2"],
                [["a", "b"], ["c", "b"], ["c", "d"], ["c"], ["e"]],
                {"most_common": 2},
            ),
        ]
        (self.dir / "names.txt").write_text("x\nweb\nunused\n", encoding="utf-8")
        for case, lines, options, records, python_options in cases:
            with self.subTest(case):
                tool_dir, python_dir = self.dir / "tool", self.dir / "python"
                for folder in (tool_dir, python_dir):
                    shutil.rmtree(folder, ignore_errors=True)
                    folder.mkdir()
                source = self.dir / "records.txt"
                source.write_bytes("".join(line + "\n" for line in lines).encode("utf-8"))
                options = [str(self.dir / "names.txt") if o == "NAMES" else o for o in options]
                self.tool("create", str(tool_dir / "out.vtrx"), "--from", str(source), *options)
                vantrel.write_index(python_dir / "out.vtrx", records, **python_options)
                made, written = self.files(tool_dir), self.files(python_dir)
                self.assertEqual(sorted(written), sorted(made))
                for name in made:
                    self.assertEqual(
                        without_file_id(name, written[name]),
                        without_file_id(name, made[name]),
                        name,
                    )
                    if name != "vtrx":  # each names its own index's id
                        index_id = struct.unpack_from("<Q", written["vtrx"], 8)[0]
                        self.assertIn(
                            f"{index_id:016x}".encode()
                            if name == "vtrx.meta.json"
                            else struct.pack("<Q", index_id),
                            written[name],
                        )


class ToolReadsWhatPythonWrote(ToolTest):
    def query(self, path, *args):
        return self.tool("query", str(path), *args)

    def test_every_key_format_reads_back_through_the_sidecar(self):
        count = 300
        masks = [1 | (i % 7) << 1 for i in range(count)]
        cases = [
            (
                "hex",
                [bytes((i * 37 + j * 11) % 256 for j in range(16)) for i in range(count)],
                lambda k: k.hex(),
            ),
            ("text", [f"ñandú-日{i}-" + "x" * (i % 40) for i in range(count)], lambda k: k),
            ("u64", [2**64 - 1 - i * 977 for i in range(count)], str),
            ("uuid", [uuid.uuid5(uuid.NAMESPACE_DNS, str(i)) for i in range(count)], str),
        ]
        for key_format, keys, shown in cases:
            with self.subTest(key_format):
                path = self.dir / f"escrito-{key_format}-ü.vtrx"
                self.assertEqual(vantrel.write_index(path, masks, keys=keys), count)
                results = self.query(path, "-t", "0", "-k", str(count))["results"]
                self.assertEqual(len(results), count)
                for r in results:
                    self.assertEqual(r["key"], shown(keys[r["ordinal"]]), r)

    def test_names_given_to_the_writer_are_the_tools_names(self):
        path = self.dir / "con-nombres.vtrx"
        vantrel.write_index(
            path, [["café", "\U0001F408 cat"], ["日本語"]], keys=["primero", "segundo"]
        )
        answer = self.query(path, "-t", "\U0001F408 cat,日本語")
        self.assertEqual(
            [(r["key"], r["matched_names"]) for r in answer["results"]],
            [("primero", ["\U0001F408 cat"]), ("segundo", ["日本語"])],
        )


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
